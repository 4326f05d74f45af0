// The site theme, read by tailwind.config.js for the compiled stylesheet that every
// page links (tests/stylesheet.test.js checks how its colours come out there).
'use strict';

module.exports = {
  colors: {
    navy: { DEFAULT: '#0A1628', light: '#111f38', lighter: '#1a2d4f' },
    accent: '#22C55E',
    'accent-hover': '#16A34A',
    danger: '#EF4444',
  },
  fontFamily: {
    sans: ['Inter', 'system-ui', 'sans-serif'],
    mono: ['JetBrains Mono', 'monospace'],
  },
};
