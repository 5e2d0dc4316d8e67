// The page's HTML shell, written once by the build. It asks for the font's latin subset while the
// scripts load, instead of when the first text is laid out.

import type { Handle } from '@sveltejs/kit';
import latinFont from '@fontsource-variable/plus-jakarta-sans/files/plus-jakarta-sans-latin-wght-normal.woff2?url';

const fontFile = latinFont.slice(latinFont.lastIndexOf('/_app/') + 1);
const preload = `<link rel="preload" href="./${fontFile}" as="font" type="font/woff2" crossorigin>`;

export const handle: Handle = ({ event, resolve }) =>
  resolve(event, { transformPageChunk: ({ html }) => html.replace('</title>', `</title>\n    ${preload}`) });
