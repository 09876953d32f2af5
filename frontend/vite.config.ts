import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';

// The Latin cuts of both faces are on screen at first paint; preloading them
// keeps the fallback faces from ever showing on a normal start.
const PRELOADED_FONTS = [/source-sans-3-latin-wght-normal-[^/]*\.woff2$/, /instrument-serif-latin-400-normal-[^/]*\.woff2$/];

function preloadFonts(): Plugin {
  return {
    name: 'fennelstow-preload-fonts',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml(_html, ctx) {
      const names = Object.keys(ctx.bundle ?? {});
      return PRELOADED_FONTS.flatMap((pattern) => {
        const file = names.find((n) => pattern.test(n));
        if (!file) throw new Error(`preloaded font missing from the bundle: ${pattern}`);
        return [{
          tag: 'link',
          attrs: { rel: 'preload', href: `/${file}`, as: 'font', type: 'font/woff2', crossorigin: '' },
          injectTo: 'head' as const,
        }];
      });
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss(), preloadFonts()],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every script must be a file of its own so the shell can hash it for the
    // page's script-src; nothing may be inlined into the HTML.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: 'es2022',
  },
  server: { port: 3118, strictPort: true, host: '127.0.0.1' },
});
