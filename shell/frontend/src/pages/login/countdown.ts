import { getCurrentScope, onScopeDispose, ref } from 'vue';

/** A seconds counter that ticks once a second down to 0. */
export function useCountdown() {
  const seconds = ref(0);
  let timer: ReturnType<typeof setInterval> | null = null;

  function stop() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }
  /** Sets the counter and stops any tick. */
  function reset(value = 0) {
    stop();
    seconds.value = value;
  }
  function start() {
    stop();
    if (seconds.value <= 0) return;
    timer = setInterval(() => {
      seconds.value = Math.max(0, seconds.value - 1);
      if (seconds.value === 0) stop();
    }, 1000);
  }

  if (getCurrentScope()) onScopeDispose(stop);
  return { seconds, reset, start, stop };
}

export type Countdown = ReturnType<typeof useCountdown>;
