import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Collapse } from '@/ui/collapse';

const area = () => screen.queryByText('Stages')?.closest('.fs-collapse') ?? null;

describe('an area that opens and closes', () => {
  it('stays, inert, while it shrinks and goes when its animation ends', () => {
    const { rerender } = render(<Collapse open={false}>Stages</Collapse>);
    expect(area()).toBeNull();
    rerender(<Collapse open>Stages</Collapse>);
    expect(area()?.getAttribute('data-state')).toBe('open');
    expect(area()?.hasAttribute('inert')).toBe(false);
    rerender(<Collapse open={false}>Stages</Collapse>);
    expect(area()?.getAttribute('data-state')).toBe('closed');
    expect(area()?.hasAttribute('inert')).toBe(true);
    // jsdom has no AnimationEvent, so React listens for the prefixed name.
    fireEvent(area()!, new Event('AnimationEvent' in window ? 'animationend' : 'webkitAnimationEnd', { bubbles: true }));
    expect(area()).toBeNull();
  });

  it('goes at once with reduced motion, and after a second when no animation ends', () => {
    vi.useFakeTimers();
    const media = vi.spyOn(window, 'matchMedia').mockImplementation((q) => ({ matches: q.includes('reduce') }) as MediaQueryList);
    const { rerender } = render(<Collapse open>Stages</Collapse>);
    rerender(<Collapse open={false}>Stages</Collapse>);
    expect(area()).toBeNull();
    media.mockRestore();
    rerender(<Collapse open>Stages</Collapse>);
    rerender(<Collapse open={false}>Stages</Collapse>);
    expect(area()).not.toBeNull();
    vi.advanceTimersByTime(1_000);
    rerender(<Collapse open={false}>Stages</Collapse>);
    expect(area()).toBeNull();
    vi.useRealTimers();
  });
});
