// The map projection shared by static/worldmap.svg, the hosted page's region
// markers and the page scripts' own copies (keep those identical to this one).
// Miller cylindrical, clamped at 85 degrees and scaled so that 80N and 80S meet
// the top and bottom edges; both axes rounded to one decimal, halves up.
'use strict';

const W = 1000;
const H = 460;

function project(lon, lat) {
  const phi = Math.min(Math.abs(lat), 85) * Math.PI / 180 * (lat < 0 ? -1 : 1);
  const miller = 1.25 * Math.log(Math.tan(Math.PI / 4 + 0.4 * phi));
  const maxMiller = 1.25 * Math.log(Math.tan(Math.PI / 4 + 0.4 * 80 * Math.PI / 180));
  const x = (lon + 180) / 360 * W;
  const y = H / 2 - miller / (2 * maxMiller) * H;
  return [Math.round(x * 10) / 10, Math.round(y * 10) / 10];
}

module.exports = { W, H, project };
