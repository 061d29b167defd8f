// Minimal page: shows product and version and checks the bridge once. The
// real web interface replaces this folder at build time.
'use strict';

async function check(name, fn) {
  try {
    return { name, ok: true, value: await fn() };
  } catch (e) {
    return { name, ok: false, value: e instanceof Error ? String(e) : e };
  }
}

async function main() {
  const qdx = window.__QDX__;
  const status = document.getElementById('status');
  if (!qdx) {
    status.textContent = 'Keine Verbindung zur nativen Seite.';
    return;
  }
  const results = [];
  results.push(await check('name', () => qdx.invoke('plugin:app|name')));
  const version = await check('version', () => qdx.invoke('plugin:app|version'));
  results.push(version);
  document.getElementById('version').textContent = version.ok ? `Version ${version.value}` : 'Version unbekannt';

  results.push(await check('spellcheck', () =>
    qdx.invoke('spellcheck_configure', { enabled: true, languages: ['de-DE', 'en-US'] })));
  results.push(await check('missing-key', () => qdx.invoke('spellcheck_configure', {})));
  results.push(await check('unknown', () => qdx.invoke('Mail_call', {})));
  results.push(await check('acl', () => qdx.invoke('plugin:window|set_title', { title: 'x' })));

  const ping = await check('event', () => new Promise(async (resolve, reject) => {
    const timer = setTimeout(() => reject('kein Ereignis'), 5000);
    const stop = await qdx.listen('qdx-ping', (e) => {
      clearTimeout(timer);
      stop();
      resolve(e.payload);
    });
    await qdx.emit('qdx-ping', { n: 1, text: 'Grüße' });
  }));
  results.push(ping);

  status.textContent = ping.ok ? 'Verbindung zur nativen Seite: bereit' : 'Verbindung zur nativen Seite gestört';
  console.log('QDX-CHECK ' + JSON.stringify(results));
  // Test harnesses may ask for the results on a loopback port.
  const port = new URLSearchParams(location.search).get('report');
  if (port && /^[0-9]{1,5}$/.test(port)) {
    fetch(`http://127.0.0.1:${port}/report`, { method: 'POST', mode: 'no-cors', body: JSON.stringify(results) })
      .catch(() => {});
  }
}

main();
