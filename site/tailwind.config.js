// Compiles static/tailwind.min.css (build.js) from the class names of every page in
// pages.json: it then holds a rule for every utility class a page uses.
'use strict';

const path = require('node:path');
const { PAGES } = require('./frame.js');

module.exports = {
  // Markup and the class strings that page scripts assign: the scanner reads both.
  content: Object.keys(PAGES).map((page) => path.join(__dirname, '..', 'static', page)),
  theme: { extend: require('./theme.js') },
};
