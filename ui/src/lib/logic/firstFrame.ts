// The start-up benchmark (bench/app_bench.mjs) reads this mark: the first frame drawn with the
// keypad in it. Set once per page load, in the first animation frame after the keypad mounts.

export const KEYPAD_FIRST_FRAME = 'keypad-first-frame';

export interface FrameHost {
  requestAnimationFrame(callback: () => void): unknown;
  performance: {
    mark(name: string): unknown;
    getEntriesByName(name: string, type?: string): unknown[];
  };
}

export function markKeypadFirstFrame(host: FrameHost): void {
  const marked = () => host.performance.getEntriesByName(KEYPAD_FIRST_FRAME, 'mark').length > 0;
  if (marked()) return;
  host.requestAnimationFrame(() => {
    if (!marked()) host.performance.mark(KEYPAD_FIRST_FRAME);
  });
}
