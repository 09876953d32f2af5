/** "/index.html" → "/", "/settings.html" → "/settings", one trailing "/" dropped. */
export function normalizePath(pathname: string): string {
  let path = pathname;
  if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  if (path === '/index.html' || path === '/index') return '/';
  if (path.endsWith('/index.html')) path = path.slice(0, -'/index.html'.length) || '/';
  else if (path.endsWith('.html')) path = path.slice(0, -'.html'.length) || '/';
  return path === '' ? '/' : path;
}
