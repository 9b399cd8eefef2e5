import { ref } from 'vue';

// The first seconds after start, before the user touched the page: a staged page release may
// then be switched to without asking.
const WINDOW_MS = 10_000;
const EVENTS = ['pointerdown', 'keydown', 'input', 'wheel'] as const;

/** Reactive: true while the window lasts. */
export const earlyWindowOpen = ref(false);
let open = false;
let timer: ReturnType<typeof setTimeout> | null = null;

function end() {
  open = false;
  earlyWindowOpen.value = false;
  if (timer) clearTimeout(timer);
  timer = null;
  for (const name of EVENTS) window.removeEventListener(name, end, true);
}

export function startEarlyInteractionWatch(): void {
  if (open) return;
  open = true;
  earlyWindowOpen.value = true;
  timer = setTimeout(end, WINDOW_MS);
  for (const name of EVENTS) window.addEventListener(name, end, { capture: true, passive: true });
}

export const stopEarlyInteractionWatch = end;

export function earlyInteractionWindowOpen(): boolean {
  return open;
}
