// The dashboard's traffic panel: polls the engine's counters once a second while it is seen.
import { computed, onBeforeUnmount, ref, watch, type Ref } from 'vue';

export interface TrafficRecord {
  download_bytes_total: number;
  upload_bytes_total: number;
  download_bytes_per_second: number;
  upload_bytes_per_second: number;
}

const POLL_MS = 1000;

function counter(value: unknown, whole: boolean): value is number {
  return (
    typeof value === 'number' &&
    Number.isFinite(value) &&
    value >= 0 &&
    value <= Number.MAX_SAFE_INTEGER &&
    (!whole || Number.isInteger(value))
  );
}

export function validTraffic(answer: unknown): answer is TrafficRecord {
  const a = answer as Record<string, unknown> | null;
  return (
    !!a &&
    typeof a === 'object' &&
    counter(a.download_bytes_total, true) &&
    counter(a.upload_bytes_total, true) &&
    counter(a.download_bytes_per_second, false) &&
    counter(a.upload_bytes_per_second, false)
  );
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** A byte amount in decimal units: { value: "1.50", unit: "KB/s" }. */
export function formatTraffic(bytes: number, rate: boolean): { value: string; unit: string } {
  let value = bytes;
  let i = 0;
  while (value >= 1000 && i < UNITS.length - 1) {
    value /= 1000;
    i += 1;
  }
  const unit = rate ? `${UNITS[i]}/s` : UNITS[i];
  if (value === 0) return { value: '0', unit };
  if (value < 0.01) return { value: '<0.01', unit };
  if (i === 0 && Number.isInteger(value)) return { value: String(value), unit };
  return { value: value.toFixed(2), unit };
}

export interface TrafficConditions {
  desktop: boolean;
  active: Ref<boolean>;
  /** Token present, the native host works for the signed-in user, and the account is ready. */
  accountReady: () => boolean;
  userId: () => string | null;
  send: <T>(channel: string, ...args: unknown[]) => Promise<T>;
}

export function useTrafficStats(c: TrafficConditions) {
  const value = ref<TrafficRecord | null>(null);
  const visible = ref(typeof document === 'undefined' || document.visibilityState !== 'hidden');
  const onVisibility = () => {
    visible.value = document.visibilityState !== 'hidden';
  };
  document.addEventListener('visibilitychange', onVisibility);

  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;

  function stop() {
    generation += 1;
    if (timer) clearTimeout(timer);
    timer = null;
    value.value = null;
  }

  function poll(mine: number) {
    c.send<unknown>('quenlarkEngine:getTrafficStats', c.userId())
      .then(
        (answer) => {
          if (mine === generation) value.value = validTraffic(answer) ? answer : null;
        },
        () => {
          if (mine === generation) value.value = null;
        },
      )
      .finally(() => {
        if (mine === generation) timer = setTimeout(() => poll(mine), POLL_MS);
      });
  }

  function start() {
    stop();
    poll(generation);
  }

  const running = computed(() => c.desktop && c.active.value && visible.value && c.accountReady());
  watch(running, (run) => (run ? start() : stop()), { immediate: true });
  onBeforeUnmount(() => {
    stop();
    document.removeEventListener('visibilitychange', onVisibility);
  });

  const display = computed(() => {
    const v = value.value;
    return {
      download: formatTraffic(v?.download_bytes_per_second ?? 0, true),
      upload: formatTraffic(v?.upload_bytes_per_second ?? 0, true),
      total: formatTraffic(v ? v.download_bytes_total + v.upload_bytes_total : 0, false),
    };
  });
  return { value, display, running };
}
