import { describe, expect, it } from 'vitest';
import { KEYPAD_FIRST_FRAME, markKeypadFirstFrame, type FrameHost } from './firstFrame';

// A window whose frames run only when the test draws one.
function fakeWindow() {
  const frames: Array<() => void> = [];
  const marks: string[] = [];
  const host: FrameHost = {
    requestAnimationFrame: (callback) => frames.push(callback),
    performance: {
      mark: (name) => marks.push(name),
      getEntriesByName: (name, type) => (type === undefined || type === 'mark' ? marks.filter((m) => m === name) : []),
    },
  };
  const draw = () => {
    for (const frame of frames.splice(0)) frame();
  };
  return { host, marks, draw };
}

describe('keypad first-frame mark', () => {
  it('is set in the frame after the keypad mounts, once per page load', () => {
    const w = fakeWindow();
    markKeypadFirstFrame(w.host);
    expect(w.marks).toEqual([]);
    // The keypad goes and comes back before that frame: still one mark.
    markKeypadFirstFrame(w.host);
    w.draw();
    expect(w.marks).toEqual([KEYPAD_FIRST_FRAME]);
    // Later mounts (another tab and back) add none.
    markKeypadFirstFrame(w.host);
    w.draw();
    expect(w.marks).toEqual([KEYPAD_FIRST_FRAME]);
  });
});
