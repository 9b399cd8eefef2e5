// Loads the flag table once, on the first flag shown, so that the start-up chunk holds none of it.
import { shallowRef } from 'vue';

export const flagTable = shallowRef<Readonly<Record<string, string>> | null>(null);
let loading: Promise<void> | null = null;

export function loadFlags(): Promise<void> {
  loading ??= import('./flags/flagUrls')
    .then((m) => {
      flagTable.value = m.FLAG_URLS;
    })
    .catch((err: unknown) => {
      // Without the table the codes stay; a later flag tries again.
      loading = null;
      console.warn('[flags] table failed', err instanceof Error ? err.message : String(err));
    });
  return loading;
}

/** The flag's address for a two-letter country code, or "" when there is none (yet). */
export function flagUrl(code: string, table = flagTable.value): string {
  const key = code.trim().toLowerCase();
  return (/^[a-z]{2}$/.test(key) && table?.[key]) || '';
}
