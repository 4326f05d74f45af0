// The site theme: one definition for the compiled stylesheet (tailwind.config.js)
// and for the inline `tailwind.config` of the runtime-stylesheet pages
// (frame/head-runtime.html; tests/frame.test.js proves they agree).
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
