// Compiles static/tailwind.min.css for the compiled-stylesheet pages (build.js).
'use strict';

const path = require('node:path');
const { COMPILED_PAGES } = require('./frame.js');

module.exports = {
  // Markup and the class strings that page scripts assign: the scanner reads both.
  content: COMPILED_PAGES.map((page) => path.join(__dirname, '..', 'static', page)),
  theme: { extend: require('./theme.js') },
};
