import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, ref } from 'vue';
import {
  createCheckRun,
  createFrontendSwitch,
  progressText,
  resetUpdatesForTest,
  stagedRelease,
  updateErrorKey,
  useAppUpdate,
  useEngineResources,
} from '../../src/app/updates';
import { deferred, installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

beforeEach(() => resetUpdatesForTest());
afterEach(() => {
  removeFakeDesktop();
  stagedRelease.value = null;
});

describe('update texts', () => {
  it('maps failures and progress to the page texts', () => {
    const errors: Array<[string, string]> = [
      ['UPDATE_CANCELLED', '已取消更新，可重试'],
      ['FILES_MISSING: x', '更新文件校验失败，请重新检查更新'],
      ['PACKAGE_INTEGRITY_FAILED', '更新文件校验失败，请重新检查更新'],
      ['ENGINE_STOP_UNCONFIRMED', '无法停止网络组件，请断开连接后重试'],
      ['ENGINE_CLEANUP_FAILED', '无法停止网络组件，请断开连接后重试'],
      ['UPDATE_SOURCE_NOT_CONFIGURED', '更新失败，请重试或查看日志'],
    ];
    for (const [text, want] of errors) expect(updateErrorKey(text), text).toBe(want);
    expect(progressText({ transferred: 1_572_864 })).toEqual(['已下载 {size} MB', { size: '1.5' }]);
    expect(progressText({ total: 10, percent: 140 })).toEqual(['更新下载中 {percent}%', { percent: 100 }]);
    expect(progressText({ total: 10, percent: 41.6 })).toEqual(['更新下载中 {percent}%', { percent: 42 }]);
  });
});

describe('application update', () => {
  it('mirrors pushed records by revision; a record without revision does not replace revision 3', async () => {
    const fake = installFakeDesktop({ 'app:getAppVersion': () => '2.0.0', 'app:getUpdateState': () => ({ status: 'idle' }) });
    const app = useAppUpdate();
    app.install();
    await vi.waitFor(() => expect(fake.channels()).toContain('app:getUpdateState'));
    fake.emit('app:updateState', { status: 'checking' });
    expect(app.state.value.status).toBe('checking');
    fake.emit('app:updateState', { status: 'available', revision: 3, info: { version: '2.1.0' } });
    fake.emit('app:updateState', { status: 'checking' });
    expect(app.state.value.status).toBe('available');
    expect(app.showUpdateToast.value).toBe(true);
    app.dismissToast();
    expect(app.showUpdateToast.value).toBe(false);
    fake.emit('app:updateState', { status: 'downloaded', revision: 4 });
    expect(app.showUpdateToast.value).toBe(true);
  });

  it("shows the shell's failed quit, which carries no revision", () => {
    const fake = installFakeDesktop({ 'app:getAppVersion': () => '2.0.0', 'app:getUpdateState': () => ({ status: 'idle', revision: 5 }) });
    const app = useAppUpdate();
    app.install();
    fake.emit('app:updateState', { status: 'error', error: 'ENGINE_STOP_UNCONFIRMED' });
    expect(app.state.value).toMatchObject({ status: 'error', error: 'ENGINE_STOP_UNCONFIRMED' });
    expect(app.showUpdateToast.value).toBe(true);
  });

  it('a refused install restores the record as an error that may be retried', async () => {
    installFakeDesktop({ 'app:quitAndInstall': () => Promise.reject('UPDATE_SOURCE_NOT_CONFIGURED') });
    const app = useAppUpdate();
    app.state.value = { status: 'downloaded', revision: 2, canInstall: true };
    const running = app.installUpdate();
    expect(app.state.value).toMatchObject({ status: 'installing', canInstall: false });
    await running;
    expect(app.state.value).toMatchObject({ status: 'error', error: 'UPDATE_SOURCE_NOT_CONFIGURED', canInstall: true, revision: 2 });
  });

  it('a network component apply that fails restores the record with the error', async () => {
    installFakeDesktop({ 'quenlarkEngine:applyUpdate': () => Promise.reject('ENGINE_STOP_UNCONFIRMED') });
    const engine = useEngineResources();
    engine.state.value = { status: 'downloaded', revision: 1, canApply: true };
    await engine.applyUpdate();
    expect(engine.state.value).toMatchObject({ status: 'error', canApply: true });
    expect(engine.statusText.value[0]).toBe('无法停止网络组件，请断开连接后重试');
  });
});

describe('a check from the about dialog', () => {
  it('stays busy for 500 ms and then says an idle answer is not supported', async () => {
    vi.useFakeTimers();
    try {
      const { run, start } = createCheckRun();
      const done = start(async () => ({ status: 'idle' }));
      await vi.advanceTimersByTimeAsync(400);
      expect(run).toEqual({ running: true, message: '' });
      await vi.advanceTimersByTimeAsync(100);
      await done;
      expect(run).toEqual({ running: false, message: '当前运行方式不支持检查更新' });
      const failed = start(async () => Promise.reject(new Error('NATIVE_UNAVAILABLE')));
      await vi.advanceTimersByTimeAsync(500);
      await failed;
      expect(run).toEqual({ running: false, message: '检查更新失败' });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('staged page release', () => {
  function setup(options: { blocked?: boolean; early?: boolean } = {}) {
    const blocked = ref(options.blocked ?? false);
    const early = ref(options.early ?? true);
    const applied: number[] = [];
    const answer = deferred<boolean>();
    const s = createFrontendSwitch({
      blocked: () => blocked.value,
      appNoticeShown: () => false,
      earlyWindowOpen: () => early.value,
      apply: async (n) => {
        applied.push(n);
        return answer.promise;
      },
      onError: () => undefined,
    });
    return { s, blocked, early, applied, answer };
  }

  it('switches by itself within the early window once nothing blocks', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const t = setup({ blocked: true });
    stagedRelease.value = 7;
    await nextTick();
    expect(t.applied).toEqual([]);
    t.blocked.value = false;
    await nextTick();
    expect(t.applied).toEqual([7]);
  });

  it('after the user touched the page it only offers the switch', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const t = setup({ early: false });
    stagedRelease.value = 7;
    await nextTick();
    expect(t.applied).toEqual([]);
    expect(t.s.offered.value).toBe(true);
    t.s.decline();
    expect(t.s.offered.value).toBe(false);
  });
});
