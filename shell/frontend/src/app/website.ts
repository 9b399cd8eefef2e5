// Every way to the service's website from a page, with the one text a failure shows: the
// copies of this used to drift apart.
import { useI18n } from 'vue-i18n';
import { useMessage } from 'naive-ui';
import { errorText } from '../desktop/bridge';
import type { Language } from '../i18n/languages';
import { useUserStore } from '../stores/user';
import { openExternal, supportUrl, websiteStartUrl } from './links';

export function useWebsite() {
  const { t, locale } = useI18n();
  const message = useMessage();
  const user = useUserStore();

  /** Opens what `address` builds; building counts as part of opening, so its failure shows too. */
  async function open(address: () => string): Promise<void> {
    try {
      await openExternal(address());
    } catch (err) {
      console.warn('[website] link failed', errorText(err));
      message.error(t('无法打开官网，请通过邮件联系我们。'));
    }
  }

  return {
    open,
    openStartPage: () => open(() => websiteStartUrl(locale.value as Language)),
    /** The support entry, naming the user when signed in. */
    openSupport: (entry: string) =>
      open(() => supportUrl(entry, locale.value as Language, user.signedIn ? user.userInfo.username : undefined)),
  };
}
