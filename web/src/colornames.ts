// The colour names matplotlib reads (its CSS4 table, the same names CSS
// knows), the Tableau palette and the single letters, so that the
// interface refuses a colour the figure cannot take before it becomes an
// edit.

const CSS4 = new Set(
  (
    'aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue blueviolet brown ' +
    'burlywood cadetblue chartreuse chocolate coral cornflowerblue cornsilk crimson cyan darkblue ' +
    'darkcyan darkgoldenrod darkgray darkgreen darkgrey darkkhaki darkmagenta darkolivegreen darkorange ' +
    'darkorchid darkred darksalmon darkseagreen darkslateblue darkslategray darkslategrey darkturquoise ' +
    'darkviolet deeppink deepskyblue dimgray dimgrey dodgerblue firebrick floralwhite forestgreen fuchsia ' +
    'gainsboro ghostwhite gold goldenrod gray green greenyellow grey honeydew hotpink indianred indigo ' +
    'ivory khaki lavender lavenderblush lawngreen lemonchiffon lightblue lightcoral lightcyan ' +
    'lightgoldenrodyellow lightgray lightgreen lightgrey lightpink lightsalmon lightseagreen lightskyblue ' +
    'lightslategray lightslategrey lightsteelblue lightyellow lime limegreen linen magenta maroon ' +
    'mediumaquamarine mediumblue mediumorchid mediumpurple mediumseagreen mediumslateblue ' +
    'mediumspringgreen mediumturquoise mediumvioletred midnightblue mintcream mistyrose moccasin ' +
    'navajowhite navy oldlace olive olivedrab orange orangered orchid palegoldenrod palegreen ' +
    'paleturquoise palevioletred papayawhip peachpuff peru pink plum powderblue purple rebeccapurple red ' +
    'rosybrown royalblue saddlebrown salmon sandybrown seagreen seashell sienna silver skyblue slateblue ' +
    'slategray slategrey snow springgreen steelblue tan teal thistle tomato turquoise violet wheat white ' +
    'whitesmoke yellow yellowgreen'
  ).split(' '),
);
const TABLEAU = new Set(['blue', 'orange', 'green', 'red', 'purple', 'brown', 'pink', 'gray', 'grey', 'olive', 'cyan']);
const LETTERS = new Set(['b', 'g', 'r', 'c', 'm', 'y', 'k', 'w']);
const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
// A grey level between 0 and 1 written as a number.
const GREY = /^(?:0?\.\d+|[01](?:\.\d*)?)$/;

// Whether matplotlib takes the text as a colour.
export function isColorText(text: string): boolean {
  if (text !== text.trim() || !text) return false;
  if (HEX.test(text) || LETTERS.has(text) || /^C\d+$/.test(text)) return true;
  if (GREY.test(text)) return Number(text) >= 0 && Number(text) <= 1;
  const lower = text.toLowerCase();
  if (lower === 'none' || CSS4.has(lower)) return true;
  if (lower.startsWith('tab:')) return TABLEAU.has(lower.slice(4));
  if (lower.startsWith('xkcd:')) return /^[a-z][a-z '/]*$/.test(lower.slice(5));
  return false;
}
