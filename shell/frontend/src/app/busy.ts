import { computed, onScopeDispose, reactive, type Ref } from 'vue';

// Page work in progress (a sign-in, a checkout) that a page switch must not cut short; a staged
// page release waits while any is set.
const flags = reactive(new Set<Ref<boolean>>());
const named = reactive(new Map<string | symbol, boolean>());

/** True while any registered mark is set. */
export const pageBusy = computed(() => named.size > 0 || [...flags].some((m) => m.value));

/** Registers a flag as a busy mark for the life of the calling scope. */
export function useBusyMark(flag: Ref<boolean>): void {
  flags.add(flag);
  onScopeDispose(() => {
    flags.delete(flag);
  });
}

/** Sets or clears the named mark. */
export function setBusyMark(name: string | symbol, busy: boolean): void {
  if (busy) named.set(name, true);
  else named.delete(name);
}
