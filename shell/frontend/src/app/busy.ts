import { computed, onScopeDispose, reactive, type Ref } from 'vue';

// Page work in progress (a sign-in, a checkout) that a page switch must not cut short.
const marks = reactive(new Set<Ref<boolean>>());

/** True while any registered mark is set. */
export const pageBusy = computed(() => [...marks].some((m) => m.value));

/** Registers a flag as a busy mark for the life of the calling scope. */
export function useBusyMark(flag: Ref<boolean>): void {
  marks.add(flag);
  onScopeDispose(() => {
    marks.delete(flag);
  });
}
