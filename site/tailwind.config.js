// Compiles static/tailwind.min.css (build.js) from the class names of all seven pages:
// it then holds a rule for every utility class a compiled-stylesheet page uses.
'use strict';

const path = require('node:path');
const { COMPILED_PAGES, RUNTIME_PAGES } = require('./frame.js');

module.exports = {
  // Markup and the class strings that page scripts assign: the scanner reads both.
  content: [...COMPILED_PAGES, ...RUNTIME_PAGES].map((page) => path.join(__dirname, '..', 'static', page)),
  theme: { extend: require('./theme.js') },
};
