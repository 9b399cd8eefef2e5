import { computed, reactive } from 'vue';

// Flags that count as page work in progress; a staged page release waits while any is set.
const marks = reactive(new Map<string, boolean>());

export function setBusyMark(name: string, busy: boolean): void {
  if (busy) marks.set(name, true);
  else marks.delete(name);
}

export const pageBusy = computed(() => marks.size > 0);
