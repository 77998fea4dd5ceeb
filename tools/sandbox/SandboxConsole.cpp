#include "SandboxConsole.h"

namespace ky::sandbox {

namespace {

// The page names its script and style sheet; the Content-Security-Policy the server sends
// allows nothing else. Every value from the sandbox reaches the page as text (textContent),
// never as markup.
const char kPage[] = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>kyaccount-sandbox console</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/console/console.css">
<script src="/console/console.js" defer></script>
</head>
<body>
<header>
  <h1>kyaccount-sandbox</h1>
  <span id="clock" class="muted"></span>
  <span id="status" role="status"></span>
</header>
<main>
  <section id="sessions-card">
    <h2>Live sessions</h2>
    <table id="sessions"><thead><tr><th>user</th><th>user ID</th><th>session ID</th><th>via</th><th>since</th><th>expires</th><th></th></tr></thead><tbody></tbody></table>
    <p class="empty" id="sessions-empty">No live session.</p>
  </section>
  <section id="log-card">
    <h2>Requests <button id="log-clear" class="quiet">Empty</button></h2>
    <form id="log-filter">
      <label>host <select name="host"><option value="">any</option></select></label>
      <label>path <input name="path" size="10" placeholder="/login"></label>
      <label>user <input name="user" size="8"></label>
      <label>outcome <select name="outcome"><option value="">any</option><option value="ok">success</option><option value="bad">failure</option></select></label>
      <label><input type="checkbox" name="quiet" checked> hide statistics and channel polls</label>
    </form>
    <table id="log"><thead><tr><th>time</th><th>host</th><th>path</th><th>user</th><th>answer</th><th>fault</th><th>body</th></tr></thead><tbody></tbody></table>
    <p class="empty" id="log-empty">No request yet.</p>
    <div id="log-detail" hidden>
      <h3>Request <span id="detail-title" class="mono"></span> <button id="detail-close" class="quiet">Close</button></h3>
      <pre id="detail-request" class="mono"></pre>
      <h3>Answer</h3>
      <pre id="detail-answer" class="mono"></pre>
    </div>
  </section>
  <section id="accounts-card">
    <h2>Accounts <span><button id="accounts-export" class="quiet">Export</button> <a id="accounts-download" class="quiet" hidden download="accounts.json">Download</a></span></h2>
    <table id="accounts"><thead><tr><th>user</th><th>user ID</th><th>nick name</th><th>VIP</th><th>external</th><th></th></tr></thead><tbody></tbody></table>
    <form id="account-form">
      <label class="wide">account entry, or an accounts document to import
        <textarea name="json" rows="5" spellcheck="false" placeholder='{"userName": "bob", "password": "pw", "userID": 30001}'></textarea></label>
      <button type="submit" name="add" value="add">Add</button>
      <button type="button" id="account-save" disabled>Save changes to <span id="account-editing"></span></button>
      <button type="button" id="accounts-import" class="quiet">Import (replaces all)</button>
    </form>
  </section>
  <section id="push-card" data-needs="POST /control/channel/push">
    <h2>Push a message</h2>
    <form id="push-form">
      <label>user <select name="user"></select></label>
      <label>type <input name="type" list="push-types" size="14" value="news"></label>
      <datalist id="push-types"><option value="kickout"><option value="session_timeout"><option value="update_info"><option value="news"></datalist>
      <label><input type="checkbox" name="needAck"> needs an acknowledgement</label>
      <label class="wide">data (JSON, optional) <textarea name="data" rows="2" spellcheck="false" placeholder='{"text": "Welcome back"}'></textarea></label>
      <button type="submit">Push</button>
    </form>
  </section>
  <section id="channel-card" data-needs="GET /control/channel">
    <h2>Message channel <button id="channel-reset" class="quiet">Forget queues</button></h2>
    <table id="channel-users"><thead><tr><th>user ID</th><th>next</th><th>waiting</th><th>acknowledged</th><th>posts</th><th></th></tr></thead><tbody></tbody></table>
    <p class="empty" id="channel-users-empty">No queue yet.</p>
    <table id="channel-hosts"><thead><tr><th>host</th><th>state</th><th></th></tr></thead><tbody></tbody></table>
    <div id="channel-posted" hidden><h3>Posted by <span id="posted-user"></span></h3><pre id="posted-text" class="mono"></pre></div>
  </section>
  <section id="captcha-card" data-needs="GET /control/captcha">
    <h2>Verification pictures <button id="captcha-refresh" class="quiet">Refresh</button></h2>
    <p><img id="captcha-picture" alt="the last verification picture" width="120" height="40" hidden>
      <span id="captcha-text" class="muted">No picture fetched yet.</span></p>
    <form id="captcha-form">
      <label>account <select name="user"></select></label>
      <label>code <input name="code" size="6" value="1234"></label>
      <button type="submit">Demand a code</button>
    </form>
  </section>
  <section id="update-card" data-needs="GET /control/update">
    <h2>Update</h2>
    <table id="update-state"><tbody></tbody></table>
    <form id="update-form">
      <label>version <input name="version" size="10" placeholder="1.0.0.1"></label>
      <label>file <select name="file"></select></label>
      <button type="submit">Announce</button>
      <button type="button" id="update-withdraw" class="quiet">Withdraw</button>
    </form>
    <form id="update-ini-form">
      <label class="wide">or a configuration text as it is <textarea name="ini" rows="3" spellcheck="false" placeholder="[KyAccount]&#10;version=9.0.0.0&#10;url=..."></textarea></label>
      <button type="submit">Announce this text</button>
    </form>
  </section>
  <section id="faults-card">
    <h2>Faults <button id="faults-clear" class="quiet">Clear all</button></h2>
    <form id="fault-form">
      <label>server <select name="server"><option value="">any</option></select></label>
      <label>path <input name="path" placeholder="/login" size="10"></label>
      <label>kind <select name="kind">
        <option>status</option><option>error</option><option>reset</option><option>stall</option>
        <option>latency</option><option>malformed</option><option>oversized</option></select></label>
      <label>value <input name="value" size="6" placeholder="503"></label>
      <label>times <input name="count" size="4" placeholder="all"></label>
      <button type="submit">Inject</button>
    </form>
    <table id="faults"><thead><tr><th>id</th><th>server</th><th>path</th><th>fault</th><th>left</th><th>hits</th><th></th></tr></thead><tbody></tbody></table>
    <p class="empty" id="faults-empty">No fault in force.</p>
  </section>
  <section id="clock-card">
    <h2>Server clock</h2>
    <p id="clock-text" class="mono"></p>
    <form id="clock-form">
      <label>offset (s) <input name="offset" size="10" value="0"></label>
      <button type="submit">Set</button>
      <label>or time <input name="time" type="datetime-local" step="1"></label>
      <button type="button" id="clock-time">Set time</button>
      <button type="button" id="clock-real" class="quiet">Real clock</button>
    </form>
  </section>
  <section id="hosts-card">
    <h2>Hosts</h2>
    <table id="hosts"><thead><tr><th>host</th><th>port</th><th>state</th><th></th></tr></thead><tbody></tbody></table>
    <p><button id="reset" class="danger">Reset the sandbox</button></p>
  </section>
</main>
</body>
</html>
)HTML";

const char kStyle[] = R"CSS(:root { --fg: #1d2330; --muted: #6b7385; --line: #dde1e8; --bg: #f5f6f8; --card: #fff;
  --accent: #2456c9; --bad: #b3261e; --good: #1b7f3b; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--fg);
  background: var(--bg); }
header { display: flex; gap: 1rem; align-items: baseline; padding: .8rem 1.2rem; background: var(--card);
  border-bottom: 1px solid var(--line); }
h1 { font-size: 1.2rem; margin: 0; }
h2 { font-size: 1rem; margin: 0 0 .6rem; display: flex; justify-content: space-between; align-items: center; }
main { columns: 2 560px; column-gap: 1rem; padding: 1rem 1.2rem; }
section { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: .9rem 1rem;
  min-width: 0; overflow: auto; break-inside: avoid; margin: 0 0 1rem; }
#log-card { max-height: 110vh; }
td.actions button { padding: .05rem .45rem; font-size: .8rem; }
h2 button, h2 a { font-size: .8rem; font-weight: normal; }
h3 { font-size: .9rem; margin: .8rem 0 .3rem; display: flex; gap: .5rem; align-items: center; }
pre { background: var(--bg); border: 1px solid var(--line); border-radius: 5px; padding: .5rem;
  white-space: pre-wrap; word-break: break-all; max-height: 22rem; overflow: auto; margin: 0; }
textarea { font: .82rem ui-monospace, "DejaVu Sans Mono", monospace; width: 100%; border: 1px solid var(--line);
  border-radius: 4px; padding: .3rem; }
label.wide { flex-basis: 100%; }
#log tbody tr { cursor: pointer; }
#log tbody tr.open { background: #e8efff; }
[hidden] { display: none !important; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .3rem .45rem; border-bottom: 1px solid var(--line); vertical-align: top; }
th { color: var(--muted); font-weight: 600; font-size: .8rem; text-transform: uppercase; letter-spacing: .03em; }
td.mono, .mono { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: .82rem; }
td, th { white-space: nowrap; }
td.body { max-width: 0; width: 100%; overflow: hidden; text-overflow: ellipsis; }
td.nick { white-space: normal; word-break: break-all; }
td.session-id { font-size: .72rem; }
td.body:hover { white-space: normal; word-break: break-all; }
tr.fresh { animation: fresh 1.5s ease-out; }
@keyframes fresh { from { background: #fff4c2; } to { background: transparent; } }
.ok { color: var(--good); } .bad { color: var(--bad); } .muted { color: var(--muted); }
.empty { color: var(--muted); margin: .5rem 0 0; }
button { font: inherit; padding: .2rem .7rem; border: 1px solid var(--accent); border-radius: 5px;
  background: var(--accent); color: #fff; cursor: pointer; }
button.quiet { background: transparent; color: var(--accent); }
button.danger { background: var(--bad); border-color: var(--bad); }
button:disabled { opacity: .5; cursor: default; }
form { display: flex; flex-wrap: wrap; gap: .5rem; align-items: center; margin: 0 0 .6rem; }
label { color: var(--muted); font-size: .85rem; }
input, select { font: inherit; padding: .15rem .3rem; border: 1px solid var(--line); border-radius: 4px; }
#status { margin-left: auto; }
a.quiet { color: var(--accent); font-size: .85rem; }
)CSS";

// Two loops run side by side: refresh, at load, every three seconds and after each act, and
// pollLog, which keeps one log request open. fill compares the JSON of its data with what it last
// drew; the sessions table adds canPush as `also`, so a change in the available calls redraws the
// kick-out buttons even when no session changed. rank sorts hosts by their place in `order`, which
// has 13 names: control gives (0 + 14) % 14 = 0, daytime gives 12, and an unlisted name, whose
// indexOf is -1, gives 13 and comes last.
const char kScript[] = R"JS('use strict';
// The sandbox's console: reads and drives the control API of the server that served it.
// Every value is put in the page as text, never as markup.

const state = { lastLog: 0, calls: [], shown: {}, accounts: [], editing: null, detail: 0 };

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}
const $ = (id) => document.getElementById(id);

async function call(method, path, body) {
  const init = { method, headers: {} };
  if (method === 'POST' || method === 'PUT') {
    init.headers['Content-Type'] = 'application/json';
    init.body = typeof body === 'string' ? body : JSON.stringify(body === undefined ? {} : body);
  }
  const r = await fetch(path, init);
  let answer = {};
  try { answer = await r.json(); } catch (e) { /* not JSON */ }
  if (!r.ok) throw new Error(answer.error || ('HTTP ' + r.status));
  return answer;
}

function say(text, bad) {
  const s = $('status');
  s.textContent = text;
  s.className = bad ? 'bad' : 'ok';
}

async function act(what, method, path, body) {
  try {
    const answer = await call(method, path, body);
    say(typeof what === 'function' ? what(answer) : what);
    refresh();
    return answer;
  } catch (e) {
    say((typeof what === 'function' ? method + ' ' + path : what) + ': ' + e.message, true);
    refresh();
    return null;
  }
}

// A JSON text typed into a form; null (and a message) when it is not JSON.
function typedJson(text, what) {
  try { return JSON.parse(text); } catch (e) { say(what + ' is not JSON: ' + e.message, true); return null; }
}

// Tables are rebuilt only when what they show changed, so a row stays put under the pointer.
function fill(id, data, rowOf, also) {
  const key = JSON.stringify([data, also]);
  if (state.shown[id] === key) return;
  state.shown[id] = key;
  const rows = data.map(rowOf);
  const body = document.querySelector('#' + id + ' tbody');
  body.replaceChildren(...rows);
  const empty = $(id + '-empty');
  if (empty) empty.hidden = rows.length > 0;
}

// A select's options, keeping the chosen one.
function options(select, values, labelOf) {
  const key = JSON.stringify(values);
  if (select.dataset.shown === key) return;
  select.dataset.shown = key;
  const chosen = select.value;
  select.replaceChildren(...values.map((v) => el('option', { value: v }, labelOf ? labelOf(v) : v)));
  if (values.map(String).includes(chosen)) select.value = chosen;
}

function clockText(ms) { return new Date(ms).toLocaleTimeString([], { hour12: false }); }
function time(seconds) { return clockText(seconds * 1000); }
function has(call) { return state.calls.some((c) => c.startsWith(call)); }

async function refreshSessions() {
  const { sessions } = await call('GET', '/control/sessions');
  const push = has('POST /control/channel/push');
  fill('sessions', sessions, (s) => el('tr', { 'data-session': s.sessionID },
    el('td', {}, s.userName), el('td', { class: 'mono' }, s.userID),
    el('td', { class: 'mono session-id' }, s.sessionID), el('td', {}, s.via),
    el('td', {}, time(s.created)), el('td', {}, new Date(s.expires * 1000).toLocaleString([], { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false })),
    el('td', { class: 'actions' },
      el('button', { class: 'revoke', title: 'the client\'s next request with it is refused',
        onclick: () => act('session revoked', 'DELETE', '/control/sessions/' + encodeURIComponent(s.sessionID)) },
        'Revoke'),
      ...(push ? [' ', el('button', { class: 'quiet kickout',
        onclick: () => act('kick-out pushed', 'POST', '/control/channel/push', { userID: s.userID, type: 'kickout' }) },
        'Kick out')] : []))), push);
}

function demandCode(userName) {
  const code = window.prompt('Verification code ' + userName + ' must type', '1234');
  if (code !== null) act('code demanded', 'POST', '/control/captcha', { userName, code });
}

async function editAccount(userName) {
  const doc = await call('GET', '/control/accounts/export');
  const entry = doc.accounts.find((a) => a.userName === userName);
  if (!entry) return say('no account ' + userName, true);
  state.editing = userName;
  document.querySelector('#account-form textarea').value = JSON.stringify(entry, null, 2);
  $('account-editing').textContent = userName;
  $('account-save').disabled = false;
}

async function refreshAccounts() {
  const { accounts } = await call('GET', '/control/accounts');
  state.accounts = accounts;
  fill('accounts', accounts, (a) => el('tr', { 'data-user': a.userName },
    el('td', {}, a.userName), el('td', { class: 'mono' }, a.userID), el('td', { class: 'nick' }, a.nickName),
    el('td', {}, a.vipList.map((v) => v.vasid).join(', ')),
    el('td', {}, a.third.map((t) => t.thirdType + '/' + t.thirdID).join(', ')),
    el('td', { class: 'actions' },
      el('button', { class: 'quiet edit', onclick: () => editAccount(a.userName) }, 'Edit'), ' ',
      el('button', { class: 'quiet delete', onclick: () => {
        if (window.confirm('Remove ' + a.userName + ' with its sessions and login keys?'))
          act(a.userName + ' removed', 'DELETE', '/control/accounts/' + encodeURIComponent(a.userName));
      } }, 'Delete'), ' ',
      el('button', { class: 'quiet demand', title: 'the next password logins must carry this code',
        onclick: () => demandCode(a.userName) }, 'Code'))));
  const names = accounts.map((a) => a.userName);
  options(document.querySelector('#captcha-form select[name=user]'), names);
  options(document.querySelector('#push-form select[name=user]'), accounts.map((a) => a.userID),
    (id) => { const a = accounts.find((x) => x.userID === id); return a ? a.userName + ' (' + id + ')' : id; });
}

function faultText(f) {
  switch (f.kind) {
    case 'status': return 'HTTP ' + f.status;
    case 'error': return 'error ' + f.code;
    case 'latency': case 'stall': return f.kind + ' ' + f.ms + ' ms';
    case 'oversized': return 'oversized ' + f.bytes + ' bytes';
    default: return f.kind;
  }
}

async function refreshFaults() {
  const { faults } = await call('GET', '/control/faults');
  fill('faults', faults, (f) => el('tr', {},
    el('td', {}, f.id), el('td', {}, f.server || 'any'), el('td', { class: 'mono' }, f.path || 'any'),
    el('td', {}, faultText(f)), el('td', {}, f.remaining < 0 ? 'until cleared' : f.remaining),
    el('td', {}, f.hits),
    el('td', {}, el('button', { class: 'quiet clear-fault',
      onclick: () => act('fault cleared', 'DELETE', '/control/faults/' + f.id) }, 'Clear'))));
}

async function showPosted(userID) {
  const { posts } = await call('GET', '/control/channel/posted?userID=' + userID);
  $('posted-user').textContent = String(userID);
  $('posted-text').textContent = posts.length ? JSON.stringify(posts, null, 2) : 'nothing posted yet';
  $('channel-posted').hidden = false;
}

async function refreshChannel() {
  if (!has('GET /control/channel')) return;
  const channel = await call('GET', '/control/channel');
  fill('channel-users', channel.users, (u) => el('tr', { 'data-user': u.userID },
    el('td', { class: 'mono' }, u.userID), el('td', {}, u.nextSequence),
    el('td', { class: 'waiting' }, u.waiting.map((m) => m.sequence + ' ' + m.type + (m.needAck ? ' (ack)' : '')).join(', ')),
    el('td', {}, u.acked.join(', ')), el('td', {}, u.posts),
    el('td', {}, el('button', { class: 'quiet posted', onclick: () => showPosted(u.userID) }, 'Posted'))));
  fill('channel-hosts', channel.hostStatus.map((status, i) => ({ host: i + 1, status })), (h) => el('tr', { 'data-host': h.host },
    el('td', {}, 'channel' + h.host),
    el('td', { class: h.status ? 'bad' : 'ok' }, h.status ? 'answers HTTP ' + h.status : 'serving'),
    el('td', {}, h.status
      ? el('button', { class: 'quiet serve', onclick: () => act('channel' + h.host + ' serves', 'POST', '/control/channel/fail', { host: h.host, status: 0 }) }, 'Serve')
      : el('button', { class: 'quiet fail', onclick: () => {
        const status = window.prompt('HTTP status channel' + h.host + ' answers', '503');
        if (status !== null) act('channel' + h.host + ' fails', 'POST', '/control/channel/fail', { host: h.host, status: Number(status) });
      } }, 'Fail'))));
}

async function refreshCaptcha() {
  if (!has('GET /control/captcha')) return;
  const c = await call('GET', '/control/captcha');
  const img = $('captcha-picture');
  if (c.picture) {
    if (img.getAttribute('src') !== c.picture) img.setAttribute('src', c.picture);
    img.hidden = false;
    $('captcha-text').textContent = 'shows ' + c.code + ' (for "' + c.type + '", ' + clockText(c.timeMs) + ')';
  } else {
    img.hidden = true;
    $('captcha-text').textContent = 'No picture fetched yet.';
  }
}

async function refreshUpdate() {
  if (!has('GET /control/update')) return;
  const u = await call('GET', '/control/update');
  const a = u.announced;
  const rows = [['folder', u.folder || '(none: --update-dir)'], ['configuration', u.configUrl],
    ['files', u.files.join(', ') || 'none'],
    ['offer', a ? (a.version ? a.version + ' from ' + a.file : 'a configuration text') : 'none announced'],
    ['requests served', u.iniRequests + ' configuration, ' + u.fileRequests + ' file']];
  fill('update-state', rows, ([k, v]) => el('tr', { 'data-key': k }, el('th', {}, k), el('td', { class: 'mono' }, v)));
  options(document.querySelector('#update-form select[name=file]'), u.files);
}

async function refreshHosts() {
  const about = await call('GET', '/control');
  state.calls = about.calls;
  for (const card of document.querySelectorAll('section[data-needs]')) card.hidden = !has(card.dataset.needs);
  const order = ['control', 'login1', 'login2', 'login3', 'portal', 'stat', 'channel1', 'channel2',
    'channel3', 'picture', 'update', 'avatar', 'daytime'];
  const rank = (name) => (order.indexOf(name) + order.length + 1) % (order.length + 1);
  const hosts = Object.entries(about.hosts).sort((a, b) => rank(a[0]) - rank(b[0]));
  const select = document.querySelector('#fault-form select[name=server]');
  if (select.options.length === 1) {
    for (const [name] of hosts)
      if (name !== 'control' && name !== 'daytime') select.append(el('option', { value: name }, name));
  }
  const logHost = document.querySelector('#log-filter select[name=host]');
  if (logHost.options.length === 1) {
    for (const [name] of hosts)
      if (name !== 'control' && name !== 'daytime') logHost.append(el('option', { value: name }, name));
  }
  fill('hosts', hosts, ([name, h]) => el('tr', {},
    el('td', {}, name), el('td', { class: 'mono' }, h.port),
    el('td', { class: h.running ? 'ok' : 'bad' }, h.running ? 'running' : 'stopped'),
    el('td', {}, name === 'control' || name === 'daytime' ? '' : el('button', { class: 'quiet',
      onclick: () => act(name + (h.running ? ' stopped' : ' started'), 'POST',
        '/control/hosts/' + name + (h.running ? '/stop' : '/start')) }, h.running ? 'Stop' : 'Start'))));
  const clock = await call('GET', '/control/clock');
  const iso = new Date(clock.time * 1000).toISOString();
  $('clock').textContent = 'server clock ' + iso + (clock.offset ? ' (offset ' + clock.offset + ' s)' : '');
  $('clock-text').textContent = iso + (clock.offset ? '  offset ' + clock.offset + ' s from the real clock' : '  the real clock');
}

// The hosts first: the list of control calls decides which cards and buttons show.
function refresh() {
  refreshHosts()
    .then(() => Promise.all([refreshSessions(), refreshAccounts(), refreshFaults(), refreshChannel(),
      refreshCaptcha(), refreshUpdate()]))
    .catch((e) => say('the sandbox does not answer: ' + e.message, true));
}

// Statistics batches and channel polls come all the time; a switch hides them.
function isPoll(e) { return e.host === 'stat' || e.path === '/channel/put'; }
function good(e) { return e.status === 200 && (e.code === '' || e.code === '0'); }

function shows(row) {
  const f = new FormData($('log-filter'));
  const d = row.dataset;
  if (f.get('host') && d.host !== f.get('host')) return false;
  if (f.get('path') && !d.path.includes(f.get('path'))) return false;
  if (f.get('user') && !d.user.includes(f.get('user'))) return false;
  if (f.get('outcome') && d.outcome !== f.get('outcome')) return false;
  return !(f.get('quiet') && d.poll === '1');
}

function filterLog() {
  const rows = document.querySelectorAll('#log tbody tr');
  let shown = 0;
  for (const row of rows) { row.hidden = !shows(row); shown += row.hidden ? 0 : 1; }
  $('log-empty').hidden = shown > 0;
  $('log-empty').textContent = rows.length ? 'No request matches the filter.' : 'No request yet.';
}

function headerLines(headers) { return headers.map(([k, v]) => k + ': ' + v).join('\n'); }

async function openEntry(id) {
  try {
    const e = await call('GET', '/control/log/' + id);
    state.detail = id;
    for (const row of document.querySelectorAll('#log tbody tr')) row.classList.toggle('open', row.dataset.id === String(id));
    $('detail-title').textContent = '#' + e.id + ' ' + e.host + ' ' + e.method + ' ' + e.target;
    $('detail-request').textContent = headerLines(e.headers) + '\n\n' + (e.body || '(no body)');
    $('detail-answer').textContent = 'HTTP ' + (e.status || 'dropped') + (e.fault ? ' (fault: ' + e.fault + ')' : '') +
      '\nContent-Type: ' + e.answerType + (e.answerHeaders.length ? '\n' + headerLines(e.answerHeaders) : '') +
      '\n\n' + (e.answer || '(no body)');
    $('log-detail').hidden = false;
  } catch (err) {
    say('request ' + id + ': ' + err.message, true);
  }
}

function logRow(e) {
  const answer = e.status === 0 ? 'dropped' : e.status + (e.code !== '' ? ' / ' + e.code : '');
  const row = el('tr', { class: 'fresh', 'data-id': e.id, 'data-path': e.path, 'data-host': e.host,
    'data-user': e.user, 'data-outcome': good(e) ? 'ok' : 'bad', 'data-poll': isPoll(e) ? '1' : '0',
    onclick: () => openEntry(e.id) },
    el('td', {}, clockText(e.timeMs)), el('td', {}, e.host),
    el('td', { class: 'mono' }, e.method + ' ' + e.path), el('td', {}, e.user),
    el('td', { class: good(e) ? 'ok' : 'bad' }, answer), el('td', {}, e.fault),
    el('td', { class: 'mono body', title: e.body }, e.body));
  row.hidden = !shows(row);
  return row;
}

// Long polling: each answer comes as soon as a request arrives (or after ten seconds).
async function pollLog() {
  for (;;) {
    try {
      const started = Date.now();
      const log = await call('GET', '/control/log?after=' + state.lastLog + '&wait=10000&limit=200');
      if (log.last < state.lastLog) state.lastLog = 0;  // emptied meanwhile
      if (log.entries.length) {
        const body = document.querySelector('#log tbody');
        for (const e of log.entries) body.prepend(logRow(e));
        while (body.rows.length > 300) body.deleteRow(-1);
        filterLog();
        refreshSessions().catch(() => {});
      } else if (!log.waited || Date.now() - started < 200) {
        // Not allowed to wait now (too many polls at once): ask again a little later.
        await new Promise((r) => setTimeout(r, 1000));
      }
      state.lastLog = Math.max(state.lastLog, log.last);
    } catch (e) {
      say('the sandbox does not answer: ' + e.message, true);
      await new Promise((r) => setTimeout(r, 2000));
    }
  }
}

$('log-filter').addEventListener('input', filterLog);
$('log-filter').addEventListener('change', filterLog);
$('log-filter').addEventListener('submit', (ev) => ev.preventDefault());
$('detail-close').addEventListener('click', () => {
  $('log-detail').hidden = true;
  for (const row of document.querySelectorAll('#log tbody tr.open')) row.classList.remove('open');
});
$('fault-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const f = new FormData(ev.target);
  const wanted = { kind: f.get('kind') };
  if (f.get('server')) wanted.server = f.get('server');
  if (f.get('path')) wanted.path = f.get('path');
  const value = f.get('value').trim();
  const member = { status: 'status', error: 'code', latency: 'ms', stall: 'ms', oversized: 'bytes' }[wanted.kind];
  if (member && value !== '') wanted[member] = Number(value);
  if (f.get('count').trim() !== '') wanted.count = Number(f.get('count'));
  act('fault injected', 'POST', '/control/faults', wanted);
});
$('faults-clear').addEventListener('click', () => act('faults cleared', 'DELETE', '/control/faults'));
$('log-clear').addEventListener('click', () => {
  document.querySelector('#log tbody').replaceChildren();
  $('log-detail').hidden = true;
  act('log emptied', 'DELETE', '/control/log').then(filterLog);
});

const accountText = () => document.querySelector('#account-form textarea');
$('account-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const entry = typedJson(accountText().value, 'the account entry');
  if (entry) act((a) => 'account ' + entry.userName + ' added', 'POST', '/control/accounts', entry);
});
$('account-save').addEventListener('click', async () => {
  const entry = typedJson(accountText().value, 'the account entry');
  if (!entry || !state.editing) return;
  if (await act('account ' + state.editing + ' saved', 'PUT', '/control/accounts/' + encodeURIComponent(state.editing), entry)) {
    state.editing = null;
    $('account-save').disabled = true;
    $('account-editing').textContent = '';
  }
});
$('accounts-import').addEventListener('click', () => {
  const doc = typedJson(accountText().value, 'the accounts document');
  if (doc && window.confirm('Replace every account with this document?'))
    act('accounts imported', 'POST', '/control/accounts/import', doc);
});
$('accounts-export').addEventListener('click', async () => {
  try {
    const doc = await call('GET', '/control/accounts/export');
    const text = JSON.stringify(doc, null, 2);
    accountText().value = text;
    const link = $('accounts-download');
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(new Blob([text + '\n'], { type: 'application/json' }));
    link.hidden = false;
    say('accounts exported (' + doc.accounts.length + ')');
  } catch (e) {
    say('export: ' + e.message, true);
  }
});

$('push-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const f = new FormData(ev.target);
  const message = { userID: Number(f.get('user')), type: f.get('type').trim() };
  if (f.get('needAck')) message.needAck = true;
  const data = f.get('data').trim();
  if (data !== '') {
    message.data = typedJson(data, 'the data');
    if (message.data === null) return;
  }
  act((a) => message.type + ' pushed as message ' + a.sequence, 'POST', '/control/channel/push', message);
});
$('channel-reset').addEventListener('click', () => act('channel queues forgotten', 'POST', '/control/channel/reset', {}));

$('captcha-refresh').addEventListener('click', () => refreshCaptcha().catch((e) => say(e.message, true)));
$('captcha-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const f = new FormData(ev.target);
  act('code ' + f.get('code') + ' demanded of ' + f.get('user'), 'POST', '/control/captcha',
    { userName: f.get('user'), code: f.get('code') });
});

$('update-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const f = new FormData(ev.target);
  act('version ' + f.get('version') + ' announced', 'POST', '/control/update/announce',
    { version: f.get('version'), file: f.get('file') || '' });
});
$('update-ini-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act('configuration text announced', 'POST', '/control/update/announce', { ini: new FormData(ev.target).get('ini') });
});
$('update-withdraw').addEventListener('click', () => act('update withdrawn', 'POST', '/control/update/withdraw', {}));

$('clock-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  act('clock set', 'POST', '/control/clock', { offset: Number(new FormData(ev.target).get('offset')) });
});
$('clock-time').addEventListener('click', () => {
  const typed = document.querySelector('#clock-form input[name=time]').value;
  const ms = Date.parse(typed);
  if (Number.isNaN(ms)) return say('type a date and time first', true);
  act('clock set', 'POST', '/control/clock', { time: Math.round(ms / 1000) });
});
$('clock-real').addEventListener('click', () => act('real clock', 'POST', '/control/clock', {}));
$('reset').addEventListener('click', () => {
  if (window.confirm('Back to the start accounts, with no sessions, faults or log?')) {
    document.querySelector('#log tbody').replaceChildren();
    act('sandbox reset', 'POST', '/control/reset', {});
  }
});

refresh();
setInterval(refresh, 3000);
pollLog();
)JS";

}  // namespace

// The path is compared whole, so it must come without its query: "/console?x=1" matches nothing.
// On a match both outputs are overwritten, the body with a copy of the constant that then belongs
// to the caller. On false neither output is touched. The function reads constants and writes to
// its arguments alone, so concurrent calls need no lock as long as each passes its own strings.
bool ConsoleAsset(const std::string& path, std::string& body, std::string& contentType) {
    // Both spellings get the page directly, without a redirect. That works because kPage names its
    // assets by absolute paths: a relative "console.css" would resolve to /console.css from
    // "/console" but to /console/console.css from "/console/", and the first of these is not
    // served here.
    if (path == "/console" || path == "/console/") {
        // fill(id, ...) in the script looks up the body of the table with that id and, where the
        // page has one, a paragraph named id plus "-empty" that shows while there are no rows;
        // accounts and hosts do without it. The script attaches its listeners as soon as it runs,
        // so `defer` in the page is needed to hold it back until the document is parsed. If a form
        // or button it looks up were missing, the script would stop with an error at that line,
        // before its first refresh.
        body = kPage;
        // The page repeats the charset in a meta tag, but the style sheet and the script carry no
        // such mark, so for them the type set here is where it is stated.
        contentType = "text/html; charset=utf-8";
    } else if (path == "/console/console.css") {
        // The grid places cards of at least 520 pixels side by side as the window allows. The log
        // card spans two grid rows and scrolls inside 80vh, so a full log of 300 rows does not
        // push the other cards far down the page.
        body = kStyle;
        // The type has to be text/css: a page with a doctype runs in standards mode, where
        // browsers ignore a style sheet sent as another type, and the console would appear
        // unstyled.
        contentType = "text/css; charset=utf-8";
    } else if (path == "/console/console.js") {
        // pollLog asks for entries after state.lastLog and waits up to 10000 ms, within the 25000
        // the log call accepts. An answer whose `last` is below lastLog means the log was emptied:
        // with lastLog 40 and `last` 3, lastLog drops to 0 and the final max makes it 3. New rows
        // go on top and the oldest are cut beyond 300, which bounds the table in a console left
        // open. Entries also trigger refreshSessions, so a login shows without waiting for the
        // next round. A failed call pauses two seconds, or an unreachable server would be asked in
        // a tight loop.
        body = kScript;
        // The script's fault form sends its value under the member that fits the chosen kind:
        // latency with 500 becomes {"kind": "latency", "ms": 500}. The kinds reset and malformed
        // have no such member, so a value typed for them is left out, as are an empty server, path
        // or count.
        contentType = "text/javascript; charset=utf-8";
    } else {
        // A new asset needs its own branch above as well as its mention in the page; until then
        // its path ends here.
        return false;
    }
    return true;
}

}  // namespace ky::sandbox
