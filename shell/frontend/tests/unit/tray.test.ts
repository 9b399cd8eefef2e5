import { afterEach, describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { createMemoryHistory, createRouter } from 'vue-router';
import { useUserStore } from '../../src/stores/user';
import { installTrayRequests, trayRequest } from '../../src/proxy/tray';
import { installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

afterEach(removeFakeDesktop);

function setup() {
  setActivePinia(createPinia());
  const fake = installFakeDesktop({ 'app:setTrayConnectEnabled': () => null });
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/accelerator', name: 'dashboard', component: { render: () => null } }],
  });
  const user = useUserStore();
  user.token = 'tok';
  user.userInfo = { id: 5 };
  return { fake, router, user };
}

describe('tray requests', () => {
  it('a refreshed record of the same user keeps a pending tray click; another user drops it', async () => {
    const { fake, router, user } = setup();
    await router.push('/accelerator');
    const stop = installTrayRequests(router);
    await nextTick();
    fake.emit('app:trayConnectRequested');
    await new Promise((r) => setTimeout(r, 0));
    await nextTick();
    expect(trayRequest.pendingToken).toBe('tok');

    user.userInfo = { id: 5, username: 'amy' };
    await nextTick();
    expect(trayRequest.pendingToken).toBe('tok');

    user.userInfo = { id: 6 };
    await nextTick();
    expect(trayRequest.pendingToken).toBe('');
    expect(fake.calls.filter((c) => c.channel === 'app:setTrayConnectEnabled').at(-1)?.args).toEqual([false, false, false]);
    stop();
  });
});
