/** Stands in for a route whose screens are not built yet. */
export function RoutePlaceholder({ name }: { name: string }) {
  return <div data-testid={`${name}-page`} className="h-full" />;
}
