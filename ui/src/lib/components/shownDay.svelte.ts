// The time a list's dates are written against, renewed when a new local day starts (and looked
// at again whenever the window comes back into view or focus, as after the machine slept).

import { untrack } from 'svelte';
import { watchDay } from '$lib/logic/today';
import type { Page } from '$lib/logic/state';

export function shownDay(getPage: () => Page): { readonly now: number } {
  let now = $state(getPage().clock.now());
  $effect(() => {
    const page = getPage();
    const watch = watchDay(page.clock, untrack(() => now), (t) => (now = t), { timeZone: page.timeZone });
    const look = () => watch.check();
    window.addEventListener('focus', look);
    document.addEventListener('visibilitychange', look);
    return () => {
      watch.stop();
      window.removeEventListener('focus', look);
      document.removeEventListener('visibilitychange', look);
    };
  });
  return {
    get now() {
      return now;
    },
  };
}
