import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

// Qt 6.4's web engine is Chromium 102: every script and style sheet is lowered to what it runs.
const target = 'chrome102';

export default defineConfig({
  plugins: [sveltekit()],
  build: { target, cssTarget: target, modulePreload: { polyfill: false }, reportCompressedSize: false },
  esbuild: { target },
  optimizeDeps: { esbuildOptions: { target } },
  test: { include: ['src/**/*.test.ts'], environment: 'node' }
});
