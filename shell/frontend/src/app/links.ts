import { SERVICE_ORIGIN, WEBSITE_HOSTS, PRODUCT_NAME } from '../config';
import { isDesktop, send } from '../desktop/bridge';
import { languagePrefix, type Language } from '../i18n/languages';

/** The website's start page in the language, e.g. https://host/en/. */
export function websiteStartUrl(language: Language, origin = SERVICE_ORIGIN): string {
  const url = new URL(origin);
  if (url.protocol !== 'https:') throw new Error('Official platform address must use HTTPS');
  return `${url.origin}${languagePrefix(language)}/`;
}

/** The website's support entry, naming the signed-in user in the fragment. */
export function supportUrl(
  entry: string,
  language: Language,
  username?: string,
  origin = SERVICE_ORIGIN,
  hosts = WEBSITE_HOSTS,
): string {
  const base = new URL(origin);
  if (
    base.protocol !== 'https:' ||
    base.port !== '' ||
    base.username !== '' ||
    base.password !== '' ||
    !hosts.includes(base.hostname.toLowerCase())
  ) {
    throw new Error('Invalid official website address');
  }
  const url = new URL(`${base.origin}${languagePrefix(language)}/`);
  url.search = new URLSearchParams({
    support_source: PRODUCT_NAME,
    support_entry: entry,
    open_support: '1',
  }).toString();
  if (username) url.hash = new URLSearchParams({ support_username: username }).toString();
  return url.toString();
}

/** Opens an http(s) address outside the page: the system browser on the desktop. */
export async function openExternal(address: string): Promise<void> {
  const url = new URL(address);
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error('Unsupported external URL');
  if (isDesktop()) {
    await send('app:openExternal', url.toString());
    return;
  }
  // Opened blank first so that a refused popup can be told apart; the opener is cut before
  // the address is loaded.
  const win = window.open('', '_blank');
  if (!win) throw new Error('The browser blocked the popup');
  win.opener = null;
  win.location.href = url.toString();
}
