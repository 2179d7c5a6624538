import { expect, test } from 'vitest';
import { isColorText } from './colornames';

// What matplotlib's is_color_like answers for the same texts.
test.each([
  ['red', true],
  ['Red', true],
  ['rebeccapurple', true],
  ['#abc', true],
  ['#abcd', true],
  ['#a1b2c3', true],
  ['#a1b2c3d4', true],
  ['#abcde', false],
  ['k', true],
  ['K', false],
  ['C1', true],
  ['tab:blue', true],
  ['tab:grey', true],
  ['tab:teal', false],
  ['xkcd:sky blue', true],
  ['none', true],
  ['0.5', true],
  ['.5', true],
  ['1', true],
  ['1.5', false],
  ['notacolour', false],
  ['transparent', false],
  ['rgb(1,2,3)', false],
  [' red', false],
  ['', false],
] as const)('%j → %s', (text, want) => {
  expect(isColorText(text)).toBe(want);
});
