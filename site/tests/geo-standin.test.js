// The server under test reaches the harness's stand-in geolocation service over
// TLS (GEO_API_BASE, SSL_CERT_FILE), so page tests can drive /geo end to end.
'use strict';

const { test, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { useSite, DEFAULT_RECORD } = require('./harness.js');

const site = useSite();
beforeEach(() => site.geo.reset());

test('/geo passes the stand-in\'s record through, for the forwarded address', async () => {
  const record = { ip: '198.51.100.23', city: 'Sydney', country_code: 'AU', latitude: -33.87, longitude: 151.21 };
  site.geo.answer(({ address }) => (address === '198.51.100.23' ? { status: 200, body: record } : { status: 404, body: {} }));
  const res = await site.fetch('/geo', { headers: { 'X-Forwarded-For': '198.51.100.23' } });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/json');
  assert.deepEqual(await res.json(), record);
  assert.deepEqual(site.geo.requests.map((r) => r.path), ['/198.51.100.23/json/']);
});

test('a page script reaches the stand-in through /geo', async () => {
  const page = await site.open('/favicon.svg');
  const record = await page.evaluate(async () => (await fetch('/geo')).json());
  assert.deepEqual(record, DEFAULT_RECORD);
  assert.deepEqual(site.geo.requests.map((r) => r.address), ['127.0.0.1']);
});

test('the server reaches the stand-in by a host name, through the resolver', async () => {
  const { hostname, port } = new URL(site.geo.base);
  assert.equal(net.isIP(hostname), 0, site.geo.base);
  assert.notEqual(hostname, 'localhost');
  const res = await site.fetch('/geo', { headers: { 'X-Forwarded-For': '198.51.100.23' } });
  assert.equal(res.status, 200);
  await res.arrayBuffer();
  assert.deepEqual(site.geo.requests.map((r) => r.headers.host), [`${hostname}:${port}`]);
});
