// Writes static/worldmap.svg from the Natural Earth 1:110m country outlines of
// world-atlas: every point through project(), one path of all rings.
'use strict';

const topojson = require('topojson-client');
const { W, H, project } = require('./projection.js');

// A step wider than half the map is a jump across the antimeridian, never a line.
const JUMP = W / 2;

// A ring's points are its arcs' points end to end, each arc whole: the point where
// two arcs meet is kept twice, so every country keeps exactly the border points
// it shares with its neighbours.
function decodeArcs(topology) {
  return topology.arcs.map((arc) => {
    const toLonLat = topojson.transform(topology.transform);
    return arc.map((point, i) => toLonLat(point, i));
  });
}

function ringPoints(arcs, ringArcs) {
  const points = [];
  for (const index of ringArcs) {
    const arc = index < 0 ? arcs[~index].slice().reverse() : arcs[index];
    points.push(...arc);
  }
  return points;
}

// Every ring of every country in stored order: { points: [[lon, lat], ...], hole },
// each outer ring followed by its holes.
function countryRings(topology) {
  const arcs = decodeArcs(topology);
  const rings = [];
  for (const geometry of topology.objects.countries.geometries) {
    const polygons = geometry.type === 'Polygon' ? [geometry.arcs]
      : geometry.type === 'MultiPolygon' ? geometry.arcs : [];
    for (const polygon of polygons) {
      polygon.forEach((ringArcs, i) => rings.push({ points: ringPoints(arcs, ringArcs), hole: i > 0 }));
    }
  }
  return rings;
}

const num = (v) => v.toFixed(1);

// One ring, closed on its first point: points are projected and written one by one
// (repeats included); a jump across the map starts a new subpath, and a crossing
// ring is started just after a jump so each piece begins and ends at a side edge.
function ringPath(lonLatRing) {
  // The decoded ring ends on its first point; the writer adds that point itself.
  let points = lonLatRing.slice(0, -1).map(([lon, lat]) => project(lon, lat));
  const n = points.length;
  const jumpAt = (i) => Math.abs(points[(i + 1) % n][0] - points[i][0]) > JUMP;
  for (let i = 0; i < n; i++) {
    if (jumpAt(i)) {
      const start = (i + 1) % n;
      points = points.slice(start).concat(points.slice(0, start));
      break;
    }
  }
  points.push(points[0]);
  let d = `M${num(points[0][0])},${num(points[0][1])}`;
  for (let i = 1; i < points.length; i++) {
    const command = Math.abs(points[i][0] - points[i - 1][0]) > JUMP ? 'M' : 'L';
    d += `${command}${num(points[i][0])},${num(points[i][1])}`;
  }
  return `${d}Z`;
}

function worldMapSvg(topology) {
  const d = countryRings(topology).map((ring) => ringPath(ring.points)).join(' ');
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${W} ${H}">`,
    `  <rect width="${W}" height="${H}" fill="#0a1628"/>`,
    `  <path d="${d}" fill="#162035" stroke="#1e3a5f" stroke-width="0.5" stroke-linejoin="round"/>`,
    '</svg>',
  ].join('\n');
}

module.exports = { JUMP, countryRings, ringPath, worldMapSvg };
