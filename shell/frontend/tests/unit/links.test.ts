import { afterEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h } from 'vue';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { NMessageProvider } from 'naive-ui';
import { openExternal, supportUrl, websiteStartUrl } from '../../src/app/links';
import { useWebsite } from '../../src/app/website';
import { SERVICE_ORIGIN } from '../../src/config';
import { i18n, setupMessages } from '../../src/i18n';
import { useUserStore } from '../../src/stores/user';
import { installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

const HOSTS = ['www.site.test', 'test.site.test'];

afterEach(() => {
  removeFakeDesktop();
  vi.restoreAllMocks();
});

describe('website links', () => {
  it.each([
    ['zh', 'https://www.site.test/'],
    ['en', 'https://www.site.test/en/'],
  ])('start page in %s', (lang, want) => {
    expect(websiteStartUrl(lang as any, 'https://www.site.test/some/path?x=1#y')).toBe(want);
  });

  it('refuses a start page that is not HTTPS', () => {
    expect(() => websiteStartUrl('zh', 'http://www.site.test')).toThrow('Official platform address must use HTTPS');
  });

  it('builds the support entry with the user in the fragment', () => {
    expect(supportUrl('contact_panel', 'ja', 'amy lee', 'https://test.site.test', HOSTS)).toBe(
      'https://test.site.test/ja/?support_source=quenlark&support_entry=contact_panel&open_support=1#support_username=amy+lee',
    );
    expect(supportUrl('contact_panel', 'zh', undefined, 'https://www.site.test', HOSTS)).toBe(
      'https://www.site.test/?support_source=quenlark&support_entry=contact_panel&open_support=1',
    );
  });

  it.each(['http://www.site.test', 'https://other.test', 'https://www.site.test:8443', 'https://u:p@www.site.test'])(
    'refuses the support origin %s',
    (origin) => {
      expect(() => supportUrl('contact_panel', 'zh', 'amy', origin, HOSTS)).toThrow('Invalid official website address');
    },
  );

  it('opens only http and https, through the shell on the desktop', async () => {
    const fake = installFakeDesktop({ 'app:openExternal': () => null });
    await expect(openExternal('file:///etc/passwd')).rejects.toThrow('Unsupported external URL');
    await openExternal('https://ipinfo.test/');
    expect(fake.calls).toEqual([{ channel: 'app:openExternal', args: ['https://ipinfo.test/'] }]);
  });

  it('in a browser reports a refused popup', async () => {
    vi.spyOn(window, 'open').mockReturnValue(null);
    await expect(openExternal('https://ipinfo.test/')).rejects.toThrow('The browser blocked the popup');
  });
});

describe('opening the website from a page', () => {
  async function mountWebsite() {
    await setupMessages('zh');
    let website!: ReturnType<typeof useWebsite>;
    const Probe = defineComponent({
      setup() {
        website = useWebsite();
        return () => null;
      },
    });
    const wrapper = mount(defineComponent({ render: () => h(NMessageProvider, null, { default: () => h(Probe) }) }), {
      global: { plugins: [createPinia(), i18n] },
      attachTo: document.body,
    });
    return { wrapper, website, user: useUserStore() };
  }

  it('names the user in the support entry only when signed in, and says the one failure text when it cannot open', async () => {
    const fake = installFakeDesktop({ 'app:openExternal': () => null });
    const { wrapper, website, user } = await mountWebsite();
    await website.openSupport('payment');
    user.setToken('tok');
    user.userInfo = { id: 5, username: 'amy' };
    await website.openSupport('payment');
    const opened = fake.calls.map((c) => new URL(String(c.args[0])));
    expect(opened.map((u) => u.origin)).toEqual([new URL(SERVICE_ORIGIN).origin, new URL(SERVICE_ORIGIN).origin]);
    expect(opened.map((u) => u.searchParams.get('support_entry'))).toEqual(['payment', 'payment']);
    expect(opened.map((u) => u.hash)).toEqual(['', '#support_username=amy']);

    fake.answers['app:openExternal'] = () => Promise.reject(new Error('OPEN_FAILED'));
    await website.openStartPage();
    await flushPromises();
    expect(document.body.textContent).toContain('无法打开官网，请通过邮件联系我们。');
    wrapper.unmount();
  });
});
