// Writes static/worldmap.svg from the Natural Earth 1:110m country outlines of
// world-atlas: every kept point through project(), one path of all rings.
'use strict';

const topojson = require('topojson-client');
const { W, H, project } = require('./projection.js');

// A step wider than half the map is a jump across the antimeridian, never a line.
const JUMP = W / 2;

// Each arc of the topology (a stretch of coast, or a border two countries share) is
// thinned in the map plane (Douglas-Peucker), so that every dropped point lies within
// TOLERANCE of the line drawn. 0.3 units is a third of a pixel where the map is
// widest and a tenth of one on a phone, and takes a fifth off the file, which is the
// hosted page's largest download. Thinning arcs rather than rings keeps a shared
// border one line for both countries.
const TOLERANCE = 0.3;

// No kept step is wider than this across: the source's widest is 25.1, far below JUMP.
const MAX_STEP = 25;

function distanceToSegment([px, py], [ax, ay], [bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const length2 = dx * dx + dy * dy;
  const t = length2 ? Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / length2)) : 0;
  return Math.hypot(px - ax - t * dx, py - ay - t * dy);
}

// Douglas-Peucker between two kept points: keep the farthest point between them
// while it lies farther than the tolerance, or the step is too wide, and go on on
// both sides of it.
function keepBetween(points, first, last, tolerance, keep) {
  const spans = [[first, last]];
  while (spans.length) {
    const [a, b] = spans.pop();
    let farthest = -1;
    let distance = -1;
    for (let i = a + 1; i < b; i++) {
      const d = distanceToSegment(points[i], points[a], points[b]);
      if (d > distance) [farthest, distance] = [i, d];
    }
    if (farthest < 0) continue;
    if (distance > tolerance || Math.abs(points[b][0] - points[a][0]) > MAX_STEP) {
      keep[farthest] = true;
      spans.push([a, farthest], [farthest, b]);
    }
  }
}

// One arc's points ([lon, lat]) thinned: its ends stay, so arcs still meet where they
// did, and so do both ends of a jump across the antimeridian. A closed arc (an island)
// keeps the point farthest from its start and the one farthest from that chord, so it
// stays a shape.
function thinArc(arc, tolerance = TOLERANCE) {
  const n = arc.length;
  if (!(tolerance > 0) || n <= 2) return arc;
  const points = arc.map(([lon, lat]) => project(lon, lat));
  const keep = new Array(n).fill(false);
  keep[0] = keep[n - 1] = true;
  for (let i = 0; i + 1 < n; i++) {
    if (Math.abs(points[i + 1][0] - points[i][0]) > JUMP) keep[i] = keep[i + 1] = true;
  }
  if (n > 3 && points[0][0] === points[n - 1][0] && points[0][1] === points[n - 1][1]) {
    const farthestFrom = (measure) => {
      let best = 1;
      for (let i = 2; i < n - 1; i++) if (measure(points[i]) > measure(points[best])) best = i;
      return best;
    };
    const far = farthestFrom((p) => Math.hypot(p[0] - points[0][0], p[1] - points[0][1]));
    keep[far] = true;
    keep[farthestFrom((p) => (p === points[far] ? -1 : distanceToSegment(p, points[0], points[far])))] = true;
  }
  const kept = keep.flatMap((k, i) => (k ? [i] : []));
  for (let i = 0; i + 1 < kept.length; i++) keepBetween(points, kept[i], kept[i + 1], tolerance, keep);
  return arc.filter((_, i) => keep[i]);
}

// A ring's points are its thinned arcs' points end to end, each arc whole: the point
// where two arcs meet is kept twice, so every country keeps exactly the border points
// it shares with its neighbours.
function decodeArcs(topology, tolerance) {
  return topology.arcs.map((arc) => {
    const toLonLat = topojson.transform(topology.transform);
    return thinArc(arc.map((point, i) => toLonLat(point, i)), tolerance);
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
// each outer ring followed by its holes; tolerance 0 gives the source's every point.
function countryRings(topology, { tolerance = TOLERANCE } = {}) {
  const arcs = decodeArcs(topology, tolerance);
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

module.exports = { JUMP, TOLERANCE, MAX_STEP, distanceToSegment, thinArc, countryRings, ringPath, worldMapSvg };
