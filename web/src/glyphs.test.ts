import { describe, expect, it } from 'vitest';
import { cjkFacePatches, glyphGaps } from './glyphs';

const text = (gid: string, role: string, value: string, missing?: string[], family: unknown = ['DejaVu Sans']) => ({
  gid, role, editable: [{ prop: 'text', value }, { prop: 'fontfamily', value: family }], ...(missing ? { glyphs_missing: missing } : {}),
});

describe('texts that draw boxes', () => {
  const manifest = {
    elements: [
      text('axes_0.title', 'title', '中文标题', ['中', '文', '标', '题']),
      text('axes_0.xlabel', 'axis_label', 'time', []),
      text('axes_0.ylabel', 'axis_label', 'x 🜁', ['🜁']),
      text('axes_0.legend.texts_0', 'legend_text', '数据', ['数', '据'], 'Liberation Sans'),
    ],
  };
  it('are the elements with missing glyphs, each with its characters', () => {
    expect(glyphGaps(manifest).map((g) => [g.element.gid, g.chars, g.cjk])).toEqual([
      ['axes_0.title', '中文标题', true],
      ['axes_0.ylabel', '🜁', false],
      ['axes_0.legend.texts_0', '数据', true],
    ]);
    expect(glyphGaps(null)).toEqual([]);
  });
  it('get the CJK face after their own families, the others nothing', () => {
    expect(cjkFacePatches(glyphGaps(manifest))).toEqual([
      { gid: 'axes_0.title', prop: 'fontfamily', value: ['DejaVu Sans', 'Noto Sans CJK SC', 'Noto Sans CJK JP'] },
      { gid: 'axes_0.legend.texts_0', prop: 'fontfamily', value: ['Liberation Sans', 'Noto Sans CJK SC', 'Noto Sans CJK JP'] },
    ]);
  });
});
