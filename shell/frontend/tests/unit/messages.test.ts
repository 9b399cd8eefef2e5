import { describe, expect, it } from 'vitest';
// @ts-expect-error plain script without types
import { checkTables, usedKeys } from '../../scripts/check-messages.mjs';

describe('message table check', () => {
  it('finds keys of t, $t and msgKey calls', () => {
    const code = `t('语言') + $t("复制") + msgKey('开机自动启动::菜单') + format('不是键') + it('test name')`;
    expect(usedKeys(code)).toEqual(['语言', '复制', '开机自动启动::菜单']);
  });

  it('reports a missing key and a translation with other placeholders', () => {
    const tables = {
      zh: { '新版本 {version} 可用': '新版本 {version} 可用', 语言: '语言' },
      en: { '新版本 {version} 可用': 'Version {ver} is available', 语言: 'Language' },
      ja: { '新版本 {version} 可用': '{version}', 语言: '言語' },
      ru: { '新版本 {version} 可用': '{version}' },
    };
    const problems = checkTables(new Map([['语言', 'a.vue'], ['新版本 {version} 可用', 'b.ts']]), tables);
    expect(problems).toEqual([
      'a.vue: "语言" missing from ru.json',
      'en.json: "新版本 {version} 可用" has placeholders {ver}, want {version}',
    ]);
  });
});
