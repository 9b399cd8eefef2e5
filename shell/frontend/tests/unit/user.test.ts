import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { resetClientForTest, setSessionHooks } from '../../src/api/client';
import { onAccountReset, useUserStore } from '../../src/stores/user';
import { deferred, installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

const answer = (body: unknown) => ({ status: 200, headers: {}, body: JSON.stringify(body) });

beforeEach(() => {
  setActivePinia(createPinia());
  resetClientForTest();
});
afterEach(removeFakeDesktop);

function hooks() {
  const user = useUserStore();
  setSessionHooks({ token: () => user.token, userId: () => user.userInfo.id as any, language: () => 'zh', signOut: async () => undefined });
  return user;
}

describe('user store', () => {
  it('shares one user-info request per account and drops the answer of a replaced account', async () => {
    const replies: Array<ReturnType<typeof deferred>> = [];
    const fake = installFakeDesktop({
      'app:httpRequest': () => {
        const d = deferred();
        replies.push(d);
        return d.promise;
      },
      'app:cancelHttpRequest': () => null,
    });
    const user = hooks();
    user.setToken('a');
    const one = user.getUserInfo();
    const two = user.getUserInfo();
    await expect.poll(() => replies.length).toBe(1);

    user.setToken('b');
    await expect(one).rejects.toThrow('请求已取消');
    await expect(two).rejects.toThrow('请求已取消');
    expect(replies).toHaveLength(1);
    expect(fake.channels()).toContain('app:cancelHttpRequest');
    replies[0].resolve(answer({ code: 0, data: { id: 1, username: 'first' } }));
    expect(user.userInfo).toEqual({});

    const three = user.getUserInfo();
    await expect.poll(() => replies.length).toBe(2);
    replies[1].resolve(answer({ code: 0, data: { id: 2, username: 'second' } }));
    await three;
    expect(user.userInfo).toEqual({ id: 2, username: 'second' });
  });

  it('empties signed-in data on a token change unless told to keep it', () => {
    installFakeDesktop({});
    const user = hooks();
    let resets = 0;
    const off = onAccountReset(() => resets++);
    user.userInfo = { id: 1 };
    user.setToken('x', { preserveSession: true });
    expect(user.userInfo).toEqual({ id: 1 });
    expect(resets).toBe(0);
    user.setToken('y');
    expect(user.userInfo).toEqual({});
    expect(resets).toBe(1);
    expect(user.generation).toBe(2);
    off();
  });

  it('signing out forgets the account in the native host', async () => {
    const fake = installFakeDesktop({ 'appProxy:setAccount': () => null });
    const user = hooks();
    user.setToken('t');
    user.userInfo = { id: 3 };
    await user.clearUserInfo();
    expect(user.token).toBe('');
    expect(fake.calls.at(-1)).toEqual({ channel: 'appProxy:setAccount', args: [null] });
  });
});
