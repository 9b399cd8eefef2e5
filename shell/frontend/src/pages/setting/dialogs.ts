// What the page and its dialogs share: the question, and sending one change to the service.
import { computed, reactive, ref } from 'vue';
import { useI18n } from 'vue-i18n';
import { useMessage } from 'naive-ui';
import type { ServiceEnvelope } from '../../api/client';
import { shownFailure } from '../../api/failure';
import { useUserStore } from '../../stores/user';

/**
 * "确定" and "取消", and "不再提示" where a local-storage key can silence the question. A new
 * question answers the open one with "取消".
 */
export function createQuestion() {
  const state = reactive({ title: '', content: '', silenceKey: '', resolve: null as ((go: boolean) => void) | null });

  function ask(title: string, content: string, silenceKey = ''): Promise<boolean> {
    if (silenceKey && localStorage.getItem(silenceKey)) return Promise.resolve(true);
    state.resolve?.(false);
    return new Promise((resolve) => Object.assign(state, { title, content, silenceKey, resolve }));
  }

  function answer(go: boolean, silence = false): void {
    if (silence && state.silenceKey) {
      try {
        localStorage.setItem(state.silenceKey, '1');
      } catch {
        // A full storage only means the question comes again.
      }
    }
    const resolve = state.resolve;
    state.resolve = null;
    resolve?.(go);
  }

  return { state, ask, answer };
}

export type Question = ReturnType<typeof createQuestion>;

/**
 * Sends one change and answers whether the service took it. A refusal or failure is shown; an
 * answer that comes after the account changed counts as not taken and is not shown. `busy` holds
 * while a change is under way.
 */
export function useServiceChange() {
  const { t } = useI18n();
  const message = useMessage();
  const user = useUserStore();
  const running = ref(0);
  const busy = computed(() => running.value > 0);

  async function send(request: () => Promise<ServiceEnvelope | undefined>, tag: string): Promise<boolean> {
    const token = user.token;
    running.value += 1;
    try {
      const answer = await request();
      if (token !== user.token) return false;
      if (answer?.code === 0) return true;
      message.error(answer?.message || t('请求失败'));
    } catch (err) {
      if (token === user.token) message.error(t(shownFailure(err, '请求失败', tag)));
    } finally {
      running.value -= 1;
    }
    return false;
  }

  return { busy, send };
}
