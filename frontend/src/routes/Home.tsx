/** Starts, runs and ends a session; filled in by the session screens. */
export function HomePage() {
  return <div data-testid="home-page" className="h-full" />;
}
