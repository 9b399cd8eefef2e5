// The dashboard's list of usable bought IPs: one refresh at a time, kept per account.
import { ref, watch } from 'vue';
import { errorText } from '../../desktop/bridge';
import { loadActiveRecords } from '../../proxy/resources';
import type { StaticIpRecord } from '../../proxy/types';
import { useUserStore } from '../../stores/user';

export function useIpList(load: () => Promise<StaticIpRecord[]> = () => loadActiveRecords()) {
  const user = useUserStore();
  const records = ref<StaticIpRecord[]>([]);
  const loaded = ref(false);
  const failed = ref(false);
  const loading = ref(false);
  let pending: Promise<void> | null = null;

  function refresh(): Promise<void> {
    if (pending) return pending;
    const generation = user.generation;
    const token = user.token;
    const current = () => generation === user.generation && token === user.token;
    loading.value = true;
    const run = load()
      .then(
        (list) => {
          if (!current()) return;
          records.value = list;
          loaded.value = true;
          failed.value = false;
        },
        (err) => {
          if (!current()) return;
          console.warn('[dashboard] IP list failed', errorText(err));
          failed.value = true;
        },
      )
      .finally(() => {
        // A refresh for a replaced account leaves the flags to the one that replaced it.
        if (pending !== run) return;
        pending = null;
        loading.value = false;
      });
    pending = run;
    return run;
  }

  watch(
    () => user.token,
    () => {
      pending = null;
      records.value = [];
      loaded.value = false;
      failed.value = false;
      void refresh();
    },
  );

  return { records, loaded, failed, loading, refresh };
}
