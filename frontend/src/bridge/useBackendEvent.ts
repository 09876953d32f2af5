import { useEffect, useRef } from 'react';
import { listen } from './index';

/**
 * Subscribes for as long as the component is mounted. The subscription
 * resolves asynchronously, so an unmount can come first: the handler is
 * silenced at once and the late unsubscribe function is called on arrival.
 */
export function useBackendEvent<T = unknown>(name: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    listen<T>(name, (payload) => {
      if (alive) latest.current(payload);
    }).then(
      (off) => {
        if (alive) unlisten = off;
        else off();
      },
      (error: unknown) => console.error(`[bridge] could not subscribe to "${name}"`, error),
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, [name]);
}
