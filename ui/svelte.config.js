import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The CMake build hands in its own output and work folders so that several build folders
// (test, app, e2e) can build the page at the same time without sharing files.
const out = process.env.QUENBY_UI_OUT ?? 'build';
const work = process.env.QUENBY_UI_WORK ?? '.svelte-kit';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: undefined, precompress: false, strict: true }),
    outDir: work,
    // The page is served from the executable under quenby://app/; relative paths keep it
    // independent of the origin.
    paths: { relative: true },
    // The shell serves nothing but the built files, so the version check never finds news.
    version: { pollInterval: 0 }
  }
};

export default config;
