import { describe, expect, it } from 'vitest';
import { detectLang, errorText, fill, listText, propName, roleName, unrestoredText } from './i18n';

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

describe('errorText with the subject of the record', () => {
  // The English sentence of each record, from its params; a record that
  // lacks the subject a sentence names gets the shorter sentence, never a
  // placeholder.
  it.each([
    [{ code: 'missing_dependency', message: '脚本用到的 scipy 在当前渲染环境里没有。', params: { module: 'scipy' } },
      'A package the script imports is missing: scipy'],
    [{ code: 'missing_dependency', message: '脚本用到的某个依赖包……', params: {} },
      'A package the script imports is missing (its name is not shown for a run with sensitive arguments).'],
    [{ code: 'missing_input', message: '找不到数据文件 data/x.csv：fig.py 第 6 行打开它时失败',
      params: { file: 'data/x.csv', script: 'fig.py', line: 6 } },
      'The data file data/x.csv is missing: line 6 of fig.py opens it.'],
    [{ code: 'missing_input', message: '找不到数据文件 data/x.csv', params: { file: 'data/x.csv' } },
      'The data file data/x.csv the script reads is missing.'],
    [{ code: 'missing_input', message: '找不到数据文件', params: {} }, 'A data file the script reads is missing.'],
  ] as const)('%o', (record, want) => {
    const text = errorText('en-US', record);
    expect(text).toBe(want);
    expect(text).not.toMatch(/\{\w+\}/);
  });
});

describe('element and property names', () => {
  it('translates known names and shows unknown ones as they are', () => {
    expect(roleName('zh-CN', 'title')).toBe('标题');
    expect(roleName('en-US', 'axis_label')).toBe('Axis label');
    expect(roleName('en-US', 'new_role')).toBe('new_role');
    expect(propName('en-US', 'facecolor')).toBe('Fill colour');
    expect(propName('zh-CN', 'brand_new_prop')).toBe('brand_new_prop');
  });

  it.each([
    ['ha', 'Horizontal alignment', '水平对齐'],
    ['va', 'Vertical alignment', '垂直对齐'],
    ['loc_anchor', 'Anchor box', '锚定框'],
    ['frame_linewidth', 'Frame line width', '边框线宽'],
    ['major_step', 'Major tick step', '主刻度间隔'],
    ['spine_left_linewidth', 'Left spine width', '左边框线宽'],
  ] as const)('names %s in both languages', (prop, en, zh) => {
    expect(propName('en-US', prop)).toBe(en);
    expect(propName('zh-CN', prop)).toBe(zh);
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

describe('counts and lists in sentences', () => {
  it('writes a count’s noun by the count', () => {
    expect(fill('{n} {n|edit|edits}', { n: 1 })).toBe('1 edit');
    expect(fill('{n} {n|edit|edits}', { n: 0 })).toBe('0 edits');
    expect(fill('{n} {n|edit|edits}', { n: '3' })).toBe('3 edits');
    // Without its count, the placeholder stays as it was written.
    expect(fill('{n} {n|edit|edits}', {})).toBe('{n} {n|edit|edits}');
  });

  it('joins a list with the language’s own separator', () => {
    expect(listText('en-US', ['4:3', '3:2', 16])).toBe('4:3, 3:2, 16');
    expect(listText('zh-CN', ['4:3', '3:2'])).toBe('4:3、3:2');
    expect(listText('en-US', [])).toBe('');
  });
});
