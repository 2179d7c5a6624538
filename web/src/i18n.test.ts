import { describe, expect, it } from 'vitest';
import { detectLang, errorText, propName, roleName, unrestoredText } from './i18n';

describe('detectLang', () => {
  it.each([
    [null, ['zh-TW', 'en'], 'zh-CN'],
    [null, ['en-GB'], 'en-US'],
    [null, ['de-DE', 'zh-CN'], 'zh-CN'],
    [null, ['fr-FR'], 'en-US'],
    ['zh-CN', ['en-US'], 'zh-CN'], // the switch wins over the browser
    ['xx', ['zh-CN'], 'zh-CN'], // a stored value that is no language is ignored
  ] as const)('stored %s, browser %o: %s', (stored, langs, want) => {
    expect(detectLang(stored, langs)).toBe(want);
  });
});

describe('errorText', () => {
  const record = {
    code: 'dir_missing',
    message: '目录不存在: /a/b',
    params: { path: '/a/b' },
  };
  it('shows the engine message in Chinese and its wording by code in English', () => {
    expect(errorText('zh-CN', record)).toBe('目录不存在: /a/b');
    expect(errorText('en-US', record)).toBe('The folder does not exist: /a/b');
  });
  it('never shows a Chinese engine message in the English interface', () => {
    expect(errorText('en-US', { code: 'some_new_code', message: '新的错误' })).toBe('The engine stopped this (some_new_code).');
    expect(errorText('zh-CN', { code: 'some_new_code', message: '新的错误' })).toBe('新的错误');
    // An engine message that is English already is shown as it is.
    expect(errorText('en-US', { code: 'some_new_code', message: 'Disk full' })).toBe('Disk full');
    expect(errorText('en-US', { code: 'some_new_code', message: '' })).toBe('some_new_code');
  });
});

describe('element and property names', () => {
  it('translates known names and shows unknown ones as they are', () => {
    expect(roleName('zh-CN', 'title')).toBe('标题');
    expect(roleName('en-US', 'axis_label')).toBe('Axis label');
    expect(roleName('en-US', 'new_role')).toBe('new_role');
    expect(propName('en-US', 'facecolor')).toBe('Fill colour');
    expect(propName('zh-CN', 'major_step')).toBe('major_step');
  });
});

describe('unrestoredText', () => {
  it.each([
    ['en-US', 'value_not_a_color', 'This is not a valid colour; the original value was kept.'],
    ['zh-CN', 'value_not_a_color', '这不是有效的颜色，已恢复原值。'],
    ['en-US', 'apply_failed: boom', 'Applying this edit failed; the original value was kept: boom'],
    ['en-US', 'brand_new_reason', 'The edit was not applied: brand_new_reason'],
  ] as const)('%s %s', (lang, reason, want) => {
    expect(unrestoredText(lang, reason)).toBe(want);
  });
});
