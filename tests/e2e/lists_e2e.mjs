// Recents and Chats left open overnight, and what the page does for its first frame, in the real
// window: a call and a message from today show the time alone; once the page's clock has passed
// midnight they show the date as well, without anything in the lists changing. The page marks
// its first keypad frame once, asks for the font's latin subset from its HTML shell, and draws
// the brand mark from a picture of the size it is shown at. Screenshots go to the shots folder.
//
// usage: node lists_e2e.mjs --app <quenby> --shots <folder>
import fs from 'node:fs';
import path from 'node:path';
import { attach as attachPage, check, expect, main, makeUser, parseOptions, startApp } from './support.mjs';

const options = parseOptions(['app', 'shots']);
const DAY_MS = 86_400_000;

// The page's clock moved on by `ms` from the real time (0: the real time again), and the window
// coming back into focus, as after a night away from it.
const shiftClock = (ms) => `(() => {
  window.__realNow ??= Date.now;
  const real = window.__realNow;
  Date.now = () => real() + ${ms};
  window.dispatchEvent(new Event('focus'));
})()`;

async function run() {
  const user = makeUser();
  const folder = path.join(user.dirs.data, 'org.quenby.softphone');
  fs.mkdirSync(folder, { recursive: true });
  const at = Date.now();
  fs.writeFileSync(path.join(folder, 'call-log.json'),
    JSON.stringify([{ remote: '1001', direction: 'in', startedAt: at, answered: true, durationSecs: 5 }], null, 2));
  fs.writeFileSync(path.join(folder, 'messages.json'),
    JSON.stringify([{ peer: '1002', outgoing: false, text: 'See you tomorrow', at }], null, 2));

  const app = await startApp(options.app, user);
  const page = await attachPage(app.debugPort, { shots: options.shots, prefix: 'lists' });
  await expect('the keypad shows', () => page.exists('dial'));

  // The first frame.
  await expect('the page marks its first keypad frame', async () => (await page.evaluate(`performance.getEntriesByName('keypad-first-frame', 'mark').length`)) === 1);
  const font = await page.evaluate(`(() => {
    const link = document.querySelector('link[rel="preload"][as="font"]');
    const file = link ? new URL(link.href).pathname.split('/').pop() : null;
    const faces = [...document.styleSheets].flatMap((s) => [...s.cssRules]).filter((r) => r instanceof CSSFontFaceRule);
    return { file, crossOrigin: link?.crossOrigin ?? null, used: !!file && faces.some((r) => r.cssText.includes(file)) };
  })()`);
  check(font.file?.startsWith('plus-jakarta-sans-latin-wght-normal.') && font.used && font.crossOrigin === 'anonymous',
    `the HTML shell preloads the latin font file that the page's font face uses (${JSON.stringify(font)})`);
  await expect('the header font is loaded', () => page.evaluate(`document.fonts.check('13px "Plus Jakarta Sans Variable"')`));
  const mark = await page.evaluate(`(() => { const i = document.querySelector('header img'); return i && { w: i.naturalWidth, h: i.naturalHeight, shown: i.width }; })()`);
  check(mark !== null && mark.shown === 26 && mark.w > 0 && mark.w <= 64 && mark.w === mark.h, `the brand mark's picture fits its 26-pixel place (${JSON.stringify(mark)})`);

  const timeOf = (selector) => page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent.trim() ?? null`);
  const timeOnly = (t) => t !== null && /\d/.test(t) && !t.includes(',');
  const withDate = (t) => t !== null && t.includes(', ');

  // Recents left open over midnight.
  await page.click('tab-recents');
  await expect('Recents shows today\'s call with the time alone', async () => timeOnly(await timeOf('[data-testid="recent-row"] .time')));
  await page.screenshot('recents-today');
  await page.evaluate(shiftClock(DAY_MS));
  await expect('after midnight the same row shows the date as well', async () => withDate(await timeOf('[data-testid="recent-row"] .time')), 10000);
  await page.screenshot('recents-next-day');

  // Chats: the open conversation and the list behind it.
  await page.evaluate(shiftClock(0));
  await page.click('tab-chats');
  await expect('Chats lists today\'s message with the time alone', async () => timeOnly(await timeOf('[data-testid="chat-row"] .time')));
  await page.click('chat-row');
  await expect('the bubble shows the time alone', async () => timeOnly(await timeOf('[data-testid="conversation"] .at')));
  await page.screenshot('chat-today');
  await page.evaluate(shiftClock(DAY_MS));
  await expect('after midnight the bubble shows the date as well', async () => withDate(await timeOf('[data-testid="conversation"] .at')), 10000);
  await page.screenshot('chat-next-day');
  await page.clickAt('[data-testid="conversation"] button[title="Back"]', 'Back');
  await expect('and so does the conversation list', async () => withDate(await timeOf('[data-testid="chat-row"] .time')));
  check((await page.evaluate(`performance.getEntriesByName('keypad-first-frame', 'mark').length`)) === 1, 'the first-frame mark stays single');
  page.quit();
  await app.exited();
}

main(run);
