import { beforeAll, describe, expect, it, vi } from 'vitest';
import { reactive, ref } from 'vue';
import { setupMessages } from '../../src/i18n';
import {
  groupApplications,
  shownMode,
  useAppProxyApps,
  withAdded,
  withGroupEnabled,
  withoutGroup,
} from '../../src/pages/app-proxy/apps';
import { createAddDialog, createScanDialog, type DialogEnv } from '../../src/pages/app-proxy/dialogs';
import type { AppProxyController } from '../../src/proxy/controller';
import type { ProxyApplication } from '../../src/proxy/types';
import { initialProxyState } from '../../src/proxy/types';
import { deferred } from './fakeDesktop';

beforeAll(() => setupMessages('zh'));

const app = (id: string, name: string, patch: Partial<ProxyApplication> = {}): ProxyApplication => ({
  id,
  name,
  executable: `${name.toLowerCase()}.exe`,
  icon: 'custom',
  enabled: true,
  ...patch,
});

// Cursor's main entry names its helper program; the helper entry is that program, written with
// the other kind of slash and other letter case.
const cursor = app('c1', 'Cursor', {
  executablePath: 'C:\\Apps\\Cursor\\Cursor.exe',
  relatedExecutablePaths: ['C:\\Apps\\Cursor\\resources\\cursor-helper.exe'],
  enabled: false,
});
const helper = app('c2', 'Cursor Helper', {
  executablePath: ' c:/apps/CURSOR/Resources/Cursor-Helper.EXE ',
  iconDataUrl: 'data:image/png;base64,AAAA',
  enabled: true,
});
const claude = app('k1', 'Claude', { enabled: false });

describe('grouping', () => {
  const cases: Array<{ name: string; list: ProxyApplication[]; want: Array<[string, string, boolean, string | undefined]> }> = [
    { name: 'empty', list: [], want: [] },
    {
      name: 'a helper joins its representative through a related path',
      list: [cursor, helper, claude],
      want: [
        ['c1', 'Cursor', true, 'data:image/png;base64,AAAA'],
        ['k1', 'Claude', false, undefined],
      ],
    },
    {
      name: 'the helper listed first still shows as its representative, in the helper\'s place',
      list: [claude, helper, cursor],
      want: [
        ['k1', 'Claude', false, undefined],
        ['c1', 'Cursor', true, 'data:image/png;base64,AAAA'],
      ],
    },
    {
      name: 'the path field stands in for a missing executable path',
      list: [cursor, app('c3', 'x', { path: 'C:/Apps/Cursor/resources/cursor-helper.exe', enabled: false })],
      want: [['c1', 'Cursor', false, undefined]],
    },
    {
      name: 'the executable name stands in for both paths',
      list: [app('a', 'Main', { relatedExecutablePaths: ['Tool.EXE'], enabled: false }), app('b', 'Other', { executable: 'tool.exe' })],
      want: [['a', 'Main', true, undefined]],
    },
    {
      name: 'an executable path that no entry relates to falls through to the path',
      list: [cursor, app('c4', 'x', { executablePath: '/opt/unrelated', path: 'C:/Apps/Cursor/resources/cursor-helper.exe', enabled: false })],
      want: [['c1', 'Cursor', false, undefined]],
    },
    {
      name: 'and both paths unrelated fall through to the executable',
      list: [app('a', 'Main', { relatedExecutablePaths: ['Tool.EXE'], enabled: false }), app('b', 'Other', { executablePath: '/x/a', path: '/x/b', executable: 'tool.exe' })],
      want: [['a', 'Main', true, undefined]],
    },
    {
      name: 'entries of one name in other case and spacing are one row',
      list: [app('1', 'ChatGPT', { enabled: false }), app('2', '  chatgpt ', { enabled: false })],
      want: [['1', 'ChatGPT', false, undefined]],
    },
    {
      name: 'an entry never represents itself through its own related paths',
      list: [app('s', 'Solo', { executablePath: '/opt/solo', relatedExecutablePaths: ['/opt/solo'] })],
      want: [['s', 'Solo', true, undefined]],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const rows = groupApplications(c.list);
      expect(rows.map((r) => [r.id, r.name, r.enabled, r.iconDataUrl])).toEqual(c.want);
    });
  }

  it('shows an unknown mode as the first mode', () => {
    expect([shownMode('isolation'), shownMode('application'), shownMode('tun'), shownMode(undefined)]).toEqual([
      'isolation',
      'application',
      'application',
      'application',
    ]);
  });
});

describe('changes over grouped entries', () => {
  const held = [cursor, helper, claude];
  let n = 0;
  const uuid = () => `new-${++n}`;

  it('switching a grouped row off disables every member and nothing else', () => {
    const next = withGroupEnabled(held, 'c1', false)!;
    expect(next.map((a) => [a.id, a.enabled])).toEqual([
      ['c1', false],
      ['c2', false],
      ['k1', false],
    ]);
    expect(withGroupEnabled(held, 'k1', true)!.map((a) => a.enabled)).toEqual([false, true, true]);
    // Fields the native host added travel back unchanged.
    expect(next[1]).toEqual({ ...helper, enabled: false });
  });

  it('removing a grouped row removes every member', () => {
    expect(withoutGroup(held, 'c1')!.map((a) => a.id)).toEqual(['k1']);
    expect(withoutGroup(held, 'c2')!.map((a) => a.id)).toEqual(['k1']);
    expect(withoutGroup(held, 'k1')!.map((a) => a.id)).toEqual(['c1', 'c2']);
  });

  it('an unknown id changes nothing', () => {
    expect(withoutGroup(held, 'nope')).toBeNull();
    expect(withGroupEnabled(held, 'nope', true)).toBeNull();
  });

  const addCases: Array<{ name: string; records: Array<Partial<ProxyApplication>>; want: Array<[string, string, boolean, string]> }> = [
    {
      name: 'a name in other case with spaces overwrites and enables the existing entry',
      records: [{ name: '  chatgpt ', executable: 'chatgpt-new.exe', icon: 'custom' }],
      want: [
        ['g1', '  chatgpt ', true, 'chatgpt-new.exe'],
        ['k1', 'Claude', false, 'claude.exe'],
      ],
    },
    {
      name: 'a new name is appended enabled with a fresh id, never the record\'s',
      records: [{ id: 'from-scan', name: 'Gemini', executable: 'gemini.exe', icon: 'custom' }],
      want: [
        ['g1', 'ChatGPT', false, 'chatgpt.exe'],
        ['k1', 'Claude', false, 'claude.exe'],
        ['new-1', 'Gemini', true, 'gemini.exe'],
      ],
    },
    {
      name: 'two records of one name in one batch make one entry',
      records: [
        { name: 'Grok', executable: 'a.exe' },
        { name: 'GROK', executable: 'b.exe' },
      ],
      want: [
        ['g1', 'ChatGPT', false, 'chatgpt.exe'],
        ['k1', 'Claude', false, 'claude.exe'],
        ['new-1', 'GROK', true, 'b.exe'],
      ],
    },
  ];
  for (const c of addCases) {
    it(c.name, () => {
      n = 0;
      const before = [app('g1', 'ChatGPT', { enabled: false }), claude];
      const frozen = JSON.stringify(before);
      const next = withAdded(before, c.records, uuid);
      expect(next.map((a) => [a.id, a.name, a.enabled, a.executable])).toEqual(c.want);
      expect(JSON.stringify(before)).toBe(frozen);
    });
  }

  it('every change sends the whole list through the controller', async () => {
    const updateApplications = vi.fn(async (_list: ProxyApplication[]) => true);
    const controller = {
      flags: reactive({ state: { ...initialProxyState(), applications: held, mode: 'tun' }, saving: false }),
      busy: ref(false),
      setMode: vi.fn(async () => undefined),
      updateApplications,
    } as unknown as AppProxyController;
    const apps = useAppProxyApps(controller, () => 'fresh');
    expect(apps.mode.value).toBe('application');
    expect(apps.applications.value.map((a) => a.id)).toEqual(['c1', 'k1']);
    await apps.setApplicationEnabled('c1', false);
    await apps.removeApplication('c2');
    await apps.removeApplication('missing');
    expect(await apps.addApplications([{ name: 'Manus', executable: 'manus.exe' }])).toBe(true);
    expect(updateApplications.mock.calls.map(([list]) => list.map((a) => `${a.id}:${a.enabled}`).join(','))).toEqual([
      'c1:false,c2:false,k1:false',
      'k1:false',
      'c1:false,c2:true,k1:false,fresh:true',
    ]);
  });
});

type Answers = Record<string, () => Promise<unknown>>;
const envOf = (answers: Answers, desktop = true) => ({
  desktop,
  send: vi.fn((channel: string) => (answers[channel] ? answers[channel]() : Promise.reject('NATIVE_UNSUPPORTED'))) as DialogEnv['send'],
});
const adder = (impl: (records: Array<Partial<ProxyApplication>>) => Promise<boolean> = async () => true) => ({
  addApplications: vi.fn(impl),
  saving: ref(false),
});

describe('add dialog', () => {
  it('takes a pick answer only for the generation that asked', async () => {
    const late = deferred();
    const fresh = deferred();
    const answers = [late, fresh];
    const dialog = createAddDialog(envOf({ 'applications:pick': () => answers.shift()!.promise }));
    dialog.open();
    const first = dialog.browse();
    dialog.close();
    dialog.open();
    const second = dialog.browse();
    late.resolve({ id: 'x', name: 'Old', executable: 'old.exe' });
    await first;
    expect(dialog.state.executable).toBe('');
    fresh.resolve({ id: 'y', name: 'Cursor', executable: 'Cursor.exe', executablePath: '/opt/Cursor.exe' });
    await second;
    expect([dialog.state.name, dialog.state.executable]).toEqual(['Cursor', 'Cursor.exe']);
  });

  it('drops a pick answer that arrives after the dialog closed, and its failure too', async () => {
    const pick = deferred();
    const dialog = createAddDialog(envOf({ 'applications:pick': () => pick.promise }));
    dialog.open();
    const running = dialog.browse();
    dialog.close();
    pick.reject('PICK_FAILED');
    await running;
    expect(dialog.state.error).toBe('');
  });

  it('keeps a typed name, forgets the pick when the executable is edited, and adds without the id', async () => {
    const dialog = createAddDialog(envOf({ 'applications:pick': async () => ({ id: 'p', name: 'Picked', executable: 'a.exe', executablePath: '/x/a.exe', relatedExecutablePaths: ['/x/b.exe'] }) }));
    const apps = adder();
    dialog.open();
    dialog.setName('  Mine ');
    await dialog.browse();
    expect(dialog.state.name).toBe('  Mine ');
    await dialog.submit(apps);
    expect(apps.addApplications.mock.calls[0][0]).toEqual([
      { name: 'Mine', executable: 'a.exe', executablePath: '/x/a.exe', relatedExecutablePaths: ['/x/b.exe'], icon: 'custom' },
    ]);
    expect(dialog.state.visible).toBe(false);

    dialog.open();
    await dialog.browse();
    dialog.setExecutable('other.exe');
    await dialog.submit(apps);
    expect(apps.addApplications.mock.calls[1][0]).toEqual([{ name: 'Picked', executable: 'other.exe', icon: 'custom' }]);
  });

  const submitCases: Array<{ name: string; fields: [string, string]; adds: () => Promise<boolean>; open: boolean; error: string }> = [
    { name: 'blank fields are refused', fields: [' ', 'a.exe'], adds: async () => true, open: true, error: '请输入应用名称和可执行程序名称' },
    { name: 'a whitelist refusal keeps the dialog open', fields: ['A', 'a.exe'], adds: async () => false, open: true, error: '' },
    { name: 'a failure shows its text', fields: ['A', 'a.exe'], adds: () => Promise.reject(new Error('APP_PROXY_ROUTE_LIMIT')), open: true, error: 'APP_PROXY_ROUTE_LIMIT' },
    { name: 'success closes', fields: ['A', 'a.exe'], adds: async () => true, open: false, error: '' },
  ];
  for (const c of submitCases) {
    it(c.name, async () => {
      const dialog = createAddDialog(envOf({}));
      dialog.open();
      dialog.setName(c.fields[0]);
      dialog.setExecutable(c.fields[1]);
      await dialog.submit(adder(c.adds));
      expect([dialog.state.visible, dialog.state.error]).toEqual([c.open, c.error]);
    });
  }

  it('shows the pick failure text', async () => {
    const dialog = createAddDialog(envOf({ 'applications:pick': () => Promise.reject('APPLICATION_PICK_FAILED') }));
    dialog.open();
    await dialog.browse();
    expect(dialog.state.error).toBe('无法读取应用，请选择有效的 .app 或 .exe 文件');
  });

  it('fills both fields from a browser file choice', () => {
    const dialog = createAddDialog(envOf({}, false));
    dialog.open();
    dialog.chooseFile('Claude.exe');
    expect([dialog.state.name, dialog.state.executable]).toEqual(['Claude', 'Claude.exe']);
  });
});

describe('scan dialog', () => {
  it('drops the answer of a scan that was closed, and of one replaced by a new scan', async () => {
    const scans = [deferred(), deferred(), deferred()];
    let i = 0;
    const dialog = createScanDialog(envOf({ 'applications:scanAI': () => scans[i++].promise }));
    dialog.open();
    dialog.close();
    dialog.open();
    void dialog.scan();
    scans[0].resolve({ applications: [{ name: 'Old' }], incomplete: false });
    scans[1].reject('APPLICATION_SCAN_FAILED');
    await Promise.resolve();
    await Promise.resolve();
    expect([dialog.state.results, dialog.state.error, dialog.state.scanning]).toEqual([[], '', true]);
    scans[2].resolve({ applications: [{ id: 'a', name: 'Claude', executable: 'claude.exe' }, { id: 'b', name: 'Gemini', executable: 'gemini.exe' }], incomplete: false });
    await vi.waitFor(() => expect(dialog.state.finished).toBe(true));
    expect(dialog.state.results.map((r) => r.name)).toEqual(['Claude', 'Gemini']);
    expect(dialog.state.selected).toEqual([true, true]);
    expect(dialog.state.scanning).toBe(false);
  });

  const failures: Array<[string, string]> = [
    ['APPLICATION_SCAN_UNSUPPORTED: only Windows and macOS', '请在 macOS 或 Windows 客户端中扫描应用'],
    ['APPLICATION_SCAN_FAILED', '应用扫描失败，请重试或手动添加应用'],
  ];
  for (const [text, want] of failures) {
    it(`shows "${want}" for ${text}`, async () => {
      const dialog = createScanDialog(envOf({ 'applications:scanAI': () => Promise.reject(text) }));
      await dialog.scan();
      expect(dialog.state.error).toBe(want);
      expect(dialog.canAddAll(false)).toBe(false);
    });
  }

  it('off the desktop asks for the client without sending', async () => {
    const env = envOf({}, false);
    const dialog = createScanDialog(env);
    await dialog.scan();
    expect(dialog.state.error).toBe('请在 macOS 或 Windows 客户端中扫描应用');
    expect(env.send).not.toHaveBeenCalled();
  });

  it('an incomplete empty answer keeps "add all" disabled', async () => {
    const dialog = createScanDialog(envOf({ 'applications:scanAI': async () => ({ applications: [], incomplete: true }) }));
    await dialog.scan();
    expect([dialog.state.finished, dialog.state.incomplete, dialog.canAddAll(false)]).toEqual([true, true, false]);
  });

  it('adds the selected records without their ids, and stays open on a refusal', async () => {
    const dialog = createScanDialog(
      envOf({ 'applications:scanAI': async () => ({ applications: [{ id: 'a', name: 'Claude', executable: 'claude.exe' }, { id: 'b', name: 'Gemini' }] }) }),
    );
    dialog.open();
    await vi.waitFor(() => expect(dialog.state.finished).toBe(true));
    dialog.state.selected[1] = false;
    const refusing = adder(async () => false);
    await dialog.addAll(refusing);
    expect(refusing.addApplications.mock.calls[0][0]).toEqual([{ name: 'Claude', executable: 'claude.exe', icon: 'custom' }]);
    expect(dialog.state.visible).toBe(true);
    const saving = adder();
    saving.saving.value = true;
    await dialog.addAll(saving);
    expect(saving.addApplications).not.toHaveBeenCalled();
    await dialog.addAll(adder());
    expect(dialog.state.visible).toBe(false);
  });
});
