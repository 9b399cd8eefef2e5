import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetDesktopSettingsForTest, saveFailureMessage, useDesktopSettings, DEFAULT_SETTINGS } from '../../src/app/desktopSettings';
import { deferred, installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

beforeEach(resetDesktopSettingsForTest);
afterEach(removeFakeDesktop);

describe('desktop settings', () => {
  it.each([
    ['LAUNCH_AT_LOGIN_REQUIRES_INSTALLATION', 'warning', '开机自动启动仅在安装版中可用'],
    ['NATIVE_TASK_FAILED: LAUNCH_AT_LOGIN_REQUIRES_APPROVAL', 'warning', '请在系统设置的登录项中允许 QUENLARK 自动启动'],
    ['LAUNCH_AT_LOGIN_UPDATE_FAILED: denied', 'error', '系统未启用此设置，请检查系统登录项或启动应用设置'],
    ['LAUNCH_AT_LOGIN_UNSUPPORTED', 'warning', '当前系统不支持开机自动启动'],
    ['NATIVE_UNAVAILABLE', 'error', '保存设置失败，请重试'],
  ])('maps %s', (text, level, key) => {
    expect(saveFailureMessage(new Error(text))).toEqual({ level, key });
  });

  it('off the desktop starts loaded with the defaults and merges changes locally', async () => {
    removeFakeDesktop();
    const s = useDesktopSettings();
    expect(s.loaded.value).toBe(true);
    expect({ ...s.settings }).toEqual(DEFAULT_SETTINGS);
    await s.updateSettings({ launchAtLogin: true });
    expect(s.settings.launchAtLogin).toBe(true);
  });

  it('loads once, shares a running load, and a failed save falls back to the stored value', async () => {
    const stored = { ...DEFAULT_SETTINGS, launchAtLogin: false, minimizeOnClose: false };
    const first = deferred<typeof stored>();
    let gets = 0;
    const fake = installFakeDesktop({
      'settings:get': () => (++gets === 1 ? first.promise : stored),
      'settings:update': () => {
        throw 'LAUNCH_AT_LOGIN_REQUIRES_INSTALLATION';
      },
    });
    const s = useDesktopSettings();
    useDesktopSettings();
    const shared = s.loadSettings();
    expect(s.loading.value).toBe(true);
    first.resolve(stored);
    await shared;
    expect(gets).toBe(1);
    expect(s.loaded.value).toBe(true);

    await expect(s.updateSettings({ launchAtLogin: true })).rejects.toThrow('LAUNCH_AT_LOGIN_REQUIRES_INSTALLATION');
    expect(s.saving.value).toBe(false);
    expect(fake.calls.find((c) => c.channel === 'settings:update')?.args).toEqual([{ launchAtLogin: true }]);
    await s.loadSettings();
    expect(s.settings.launchAtLogin).toBe(false);
  });

  it('takes the answer of a save as the new settings, after a running load', async () => {
    const load = deferred<unknown>();
    const order: string[] = [];
    installFakeDesktop({
      'settings:get': () => load.promise.then((v) => (order.push('get'), v)),
      'settings:update': (patch: object) => (order.push('update'), { ...DEFAULT_SETTINGS, ...patch, connectionNotifications: true }),
    });
    const s = useDesktopSettings();
    const saving = s.updateSettings({ minimizeOnClose: false });
    expect(s.saving.value).toBe(true);
    load.resolve(DEFAULT_SETTINGS);
    await saving;
    expect(order).toEqual(['get', 'update']);
    expect(s.settings.minimizeOnClose).toBe(false);
    expect(s.settings.connectionNotifications).toBe(true);
  });
});
