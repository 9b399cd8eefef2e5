import { afterEach, describe, expect, it } from 'vitest';
import { defineComponent, h, nextTick } from 'vue';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { createMemoryHistory, createRouter } from 'vue-router';
import { NMessageProvider } from 'naive-ui';
import TitleBar from '../../src/components/TitleBar.vue';
import { i18n, setupMessages } from '../../src/i18n';
import { deferred, installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

afterEach(removeFakeDesktop);

async function mountBar() {
  await setupMessages('zh');
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { render: () => null } }] });
  const Host = defineComponent({ render: () => h(NMessageProvider, null, { default: () => h(TitleBar) }) });
  return mount(Host, { global: { plugins: [createPinia(), i18n, router] }, attachTo: document.body });
}

describe('title bar', () => {
  it('keeps the answer of the toggle over an older read that answers later', async () => {
    const reads: Array<ReturnType<typeof deferred<boolean>>> = [];
    const fake = installFakeDesktop({
      'app:isWindowAlwaysOnTop': () => {
        const d = deferred<boolean>();
        reads.push(d);
        return d.promise;
      },
      'app:toggleWindowAlwaysOnTop': () => true,
    });
    const wrapper = await mountBar();
    expect(reads).toHaveLength(1);
    const pin = wrapper.get('.titlebar__pin');
    await pin.trigger('click');
    await flushPromises();
    expect(pin.attributes('aria-pressed')).toBe('true');
    expect(pin.attributes('aria-label')).toBe('取消窗口置顶');
    reads[0].resolve(false);
    await flushPromises();
    expect(pin.attributes('aria-pressed')).toBe('true');

    // A read that starts after the toggle is taken.
    window.dispatchEvent(new Event('focus'));
    reads[1].resolve(false);
    await flushPromises();
    expect(pin.attributes('aria-pressed')).toBe('false');
    expect(fake.channels()).toEqual(['app:isWindowAlwaysOnTop', 'app:toggleWindowAlwaysOnTop', 'app:isWindowAlwaysOnTop']);
    wrapper.unmount();
  });

  it('shows a failure and keeps the buttons disabled off the desktop', async () => {
    installFakeDesktop({ 'app:isWindowAlwaysOnTop': () => false });
    const wrapper = await mountBar();
    await flushPromises();
    await wrapper.get('[aria-label="最小化"]').trigger('click');
    await flushPromises();
    await nextTick();
    expect(document.body.textContent).toContain('窗口操作失败，请重试');
    wrapper.unmount();

    removeFakeDesktop();
    const browser = await mountBar();
    for (const b of browser.findAll('.varnel-no-drag button')) expect(b.attributes('disabled')).toBeDefined();
    expect(browser.get('.varnel-titlebar').element.contains(browser.get('.varnel-no-drag').element)).toBe(true);
    browser.unmount();
  });
});
