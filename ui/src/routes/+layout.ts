// One page, rendered in the web view only: the build writes an HTML shell that starts the
// single-page application.
export const ssr = false;
export const prerender = true;
