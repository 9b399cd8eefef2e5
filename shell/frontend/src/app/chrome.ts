import { reactive, ref } from 'vue';

/** Raised when the user goes home from the title bar; the layout closes its drawer and panels. */
export const homeNavigation = ref(0);
export function announceHomeNavigation(): void {
  homeNavigation.value += 1;
}

/** The about dialog is opened from the drawer and closed by home navigation. */
export const aboutDialog = reactive({ open: false });

/** The shell's version; "1.0.0" until the shell answers. */
export const appVersion = ref('1.0.0');
let versionAsked = false;
export function loadAppVersion(ask: () => Promise<unknown>): void {
  if (versionAsked) return;
  versionAsked = true;
  ask().then(
    (v) => {
      if (typeof v === 'string' && v) appVersion.value = v;
    },
    () => undefined,
  );
}
