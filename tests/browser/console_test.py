#!/usr/bin/env python3
"""The sandbox's console in headless Chromium, panel by panel: a command-line client logs in, the
console shows the session and the login request, the request log filters by host, path, user and
outcome and hides statistics and channel polls by a switch, a row opens its whole request and
answer with secrets masked; accounts are added, edited, deleted, imported and exported; a message
of any type is pushed with its data; the channel view shows the queues, fails and serves a host
and shows what a client posted; the captcha view shows the last picture with its code and demands
a code; the update view announces, shows requests served and withdraws; the clock is set and
reset; a host is stopped and started; a fault is injected and cleared; a click revokes the
session and the client's next request with it is refused; a client watching its channel is
kicked out with the session's Kick out button. Values are shown as text.
Saves a screenshot of the console under the build folder.

Usage: console_test.py BUILD_DIR
Chromium and its driver come from PATH or from $KY_CHROMIUM and $KY_CHROMEDRIVER; without them
the test is skipped (exit 77). The browser's profile, HOME and caches stay in the test's folder.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
NICK = '<script>document.title="owned"</script><b>Eve</b>'


def find(setting, *names):
    value = os.environ.get(setting)
    if value:
        return value if os.access(value, os.X_OK) else None
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def control(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        req.add_header('Content-Type', 'application/json')
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b'{}')


def main():
    build = os.path.abspath(sys.argv[1])
    chromium = find('KY_CHROMIUM', 'chromium', 'chromium-browser', 'google-chrome')
    driver_path = find('KY_CHROMEDRIVER', 'chromedriver')
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.common.exceptions import (NoSuchElementException,
                                                StaleElementReferenceException)
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select, WebDriverWait
    except ImportError:
        webdriver = None
    if not chromium or not driver_path or webdriver is None:
        print('skipped: needs chromium, chromedriver and python3-selenium (scripts/setup installs them)')
        return SKIP

    work = tempfile.mkdtemp(prefix='ky-console-', dir=os.environ.get('TMPDIR') or None)
    # Chromium and its driver write their profile, caches and settings under HOME: keep them here.
    home = os.path.join(work, 'home')
    os.makedirs(home)
    os.environ.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'),
                      XDG_CACHE_HOME=os.path.join(home, '.cache'), TMPDIR=work)
    sandbox = driver = None
    try:
        offer = os.path.join(work, 'offer')
        os.makedirs(offer)
        with open(os.path.join(offer, 'libKyAccount.so'), 'wb') as f:
            f.write(b'\x7fELF not really')
        with open(os.path.join(work, 'sandbox.log'), 'w') as log:
            sandbox = subprocess.Popen([os.path.join(build, 'tools/sandbox/kyaccount-sandbox'),
                                        '--port', '0', '--dir', os.path.join(work, 'sbx'),
                                        '--update-dir', offer],
                                       stdout=log, stderr=subprocess.STDOUT)
        about_path = os.path.join(work, 'sbx', 'sandbox.json')
        for _ in range(400):
            if os.path.exists(about_path) or sandbox.poll() is not None:
                break
            time.sleep(0.05)
        if not os.path.exists(about_path):
            print(open(os.path.join(work, 'sandbox.log')).read())
            raise AssertionError('the sandbox did not start')
        about = json.load(open(about_path))
        base = 'http://127.0.0.1:%d' % about['ports']['control']

        # An account whose nick name is markup: the console must show it as text.
        control(base, 'POST', '/control/accounts',
                {'userName': 'eve', 'password': 'eve-pw', 'userID': 30003, 'nickName': NICK})

        env = dict(os.environ, KYACCOUNT_ENDPOINTS=about['endpoints'],
                   KYACCOUNT_SIGN_KEY='console-test-sign', KYACCOUNT_PASSWORD='demo-password')
        env.pop('KYACCOUNT_TRACE', None)
        client = os.path.join(build, 'tools/cli/kyaccount')

        def run_client(*args, **extra):
            return subprocess.run([client, '--timeout', '30'] + list(args), env=dict(env, **extra),
                                  capture_output=True, text=True, timeout=120)

        # No --config: against a sandbox the client keeps its files in the sandbox's folder.
        login = run_client('login', 'demo')
        assert login.returncode == 0, 'login failed:\n' + login.stdout + login.stderr
        assert os.path.exists(os.path.join(about['clientConfig'], 'accountdata.dat')), \
            'the client did not use the sandbox\'s configuration folder'
        sessions = control(base, 'GET', '/control/sessions')['sessions']
        assert len(sessions) == 1 and sessions[0]['userName'] == 'demo', sessions
        session = sessions[0]['sessionID']

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ('--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                     '--disable-background-networking', '--disable-component-update',
                     '--disable-sync', '--window-size=1500,1100',
                     '--user-data-dir=' + os.path.join(work, 'profile'),
                     '--disk-cache-dir=' + os.path.join(work, 'cache')):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument('--no-sandbox')  # Chromium refuses to run as root otherwise
        driver = webdriver.Chrome(service=Service(executable_path=driver_path,
                                                  log_output=os.path.join(work, 'driver.log'))
                                  if 'log_output' in Service.__init__.__code__.co_varnames
                                  else Service(executable_path=driver_path,
                                               log_path=os.path.join(work, 'driver.log')),
                                  options=options)
        driver.set_page_load_timeout(30)
        driver.get(about['console'])
        # Tables are rebuilt when what they show changes: look elements up afresh each time.
        wait = WebDriverWait(driver, 20, ignored_exceptions=(NoSuchElementException,
                                                             StaleElementReferenceException))
        css = lambda sel: driver.find_element(By.CSS_SELECTOR, sel)
        csss = lambda sel: driver.find_elements(By.CSS_SELECTOR, sel)

        def click(sel):
            wait.until(lambda d: css(sel).click() or True)

        def status_says(text):
            wait.until(lambda d: text in css('#status').text)

        # The page's own dialogs answer as the test says.
        def answer_dialogs(prompt=None):
            driver.execute_script('window.confirm = () => true; window.prompt = () => arguments[0];',
                                  prompt)

        def fill(sel, text):
            e = css(sel)
            e.clear()
            e.send_keys(text)

        row_css = '#sessions tr[data-session="%s"]' % session
        wait.until(lambda d: 'demo' in css(row_css).text)
        logged = wait.until(lambda d: css('#log tr[data-path="/login"]').text)
        assert 'login1' in logged and 'demo' in logged and '200 / 0' in logged, logged
        assert 'demo-password' not in driver.page_source, 'the password reached the console'
        nick = wait.until(lambda d: [c for c in csss('#accounts td.nick') if c.text == NICK])
        assert nick, 'the nick name is not shown as text'
        assert driver.title == 'kyaccount-sandbox console', 'markup from a value ran: ' + driver.title
        assert len(csss('#accounts b')) == 0, 'markup from a value'
        assert css(row_css + ' button.kickout'), 'no kick-out button'

        # The request log: a row opens its whole request and answer, secrets masked.
        click('#log tr[data-path="/login"]')
        wait.until(lambda d: css('#log-detail').is_displayed())
        request = css('#detail-request').text
        answer = css('#detail-answer').text
        assert '"passWord":"***"' in request and 'Content-Type' in request, request
        assert '"sessionID":"***"' in answer and '"loginKey":"***"' in answer, answer
        assert session not in request + answer and 'demo-password' not in driver.page_source
        click('#detail-close')

        # Filters: statistics are hidden by the switch; host, path, user and outcome narrow it.
        urllib.request.urlopen(urllib.request.Request(
            'http://127.0.0.1:%d/loginstat' % about['ports']['stat'], data=b'{"statList":[]}',
            headers={'Content-Type': 'application/json'}), timeout=10).read()
        wait.until(lambda d: csss('#log tr[data-host="stat"]'))
        visible = lambda: [r.get_attribute('data-path') for r in csss('#log tbody tr') if r.is_displayed()]
        assert '/loginstat' not in visible(), visible()
        click('#log-filter input[name=quiet]')
        wait.until(lambda d: '/loginstat' in visible())
        click('#log-filter input[name=quiet]')
        Select(css('#log-filter select[name=host]')).select_by_value('login1')
        fill('#log-filter input[name=path]', 'user')
        wait.until(lambda d: visible() == ['/getuserinfo'])
        fill('#log-filter input[name=path]', '')
        fill('#log-filter input[name=user]', 'nobody')
        wait.until(lambda d: visible() == [] and css('#log-empty').is_displayed())
        fill('#log-filter input[name=user]', '')
        Select(css('#log-filter select[name=host]')).select_by_value('')
        bad = run_client('login', 'demo', KYACCOUNT_PASSWORD='wrong')
        assert bad.returncode != 0, bad.stdout
        Select(css('#log-filter select[name=outcome]')).select_by_value('bad')
        shown_rows = lambda: [r for r in csss('#log tbody tr') if r.is_displayed()]
        wait.until(lambda d: all(r.get_attribute('data-outcome') == 'bad' for r in shown_rows()) and
                   [r for r in shown_rows() if '/login' in r.text and '200 / 3' in r.text])
        Select(css('#log-filter select[name=outcome]')).select_by_value('')
        print('ok: the log filters and opens a row with its masked request and answer')

        # Accounts: add, edit, delete, import, export.
        answer_dialogs()
        fill('#account-form textarea', '{"userName": "bob", "password": "pw", "userID": 30001}')
        click('#account-form button[type=submit]')
        wait.until(lambda d: csss('#accounts tr[data-user="bob"]'))
        click('#accounts tr[data-user="bob"] button.edit')
        wait.until(lambda d: css('#account-save').is_enabled() and css('#account-editing').text == 'bob')
        assert '"password": "pw"' in css('#account-form textarea').get_attribute('value')
        fill('#account-form textarea', '{"userName": "bob", "password": "pw2", "userID": 30001, "nickName": "Bobby"}')
        click('#account-save')
        wait.until(lambda d: 'Bobby' in css('#accounts tr[data-user="bob"]').text)
        exported = control(base, 'GET', '/control/accounts/export')['accounts']
        assert [a for a in exported if a['userName'] == 'bob'][0]['password'] == 'pw2', exported
        click('#accounts tr[data-user="bob"] button.delete')
        wait.until(lambda d: not csss('#accounts tr[data-user="bob"]'))
        click('#accounts-export')
        wait.until(lambda d: '"accounts"' in css('#account-form textarea').get_attribute('value'))
        document = json.loads(css('#account-form textarea').get_attribute('value'))
        assert [a['userName'] for a in document['accounts']] == ['demo', 'guarded', 'eve'], document
        assert css('#accounts-download').is_displayed()
        document['accounts'].append({'userName': 'carol', 'password': 'c', 'userID': 30004})
        fill('#account-form textarea', json.dumps(document))
        click('#accounts-import')
        wait.until(lambda d: csss('#accounts tr[data-user="carol"]'))
        assert len(control(base, 'GET', '/control/accounts')['accounts']) == 4
        print('ok: accounts added, edited, deleted, exported and imported from the console')

        # Push any message type with its data; the channel view shows the queue.
        Select(css('#push-form select[name=user]')).select_by_value('10001')
        fill('#push-form input[name=type]', 'news')
        fill('#push-form textarea[name=data]', '{"text": "Welcome back"}')
        click('#push-form input[name=needAck]')
        click('#push-form button[type=submit]')
        status_says('news pushed as message 1')
        wait.until(lambda d: '1 news (ack)' in css('#channel-users tr[data-user="10001"] td.waiting').text)
        queued = control(base, 'GET', '/control/channel')['users'][0]['waiting']
        assert queued == [{'sequence': 1, 'type': 'news', 'needAck': True}], queued
        # Failing channel hosts.
        answer_dialogs('503')
        click('#channel-hosts tr[data-host="2"] button.fail')
        wait.until(lambda d: 'HTTP 503' in css('#channel-hosts tr[data-host="2"]').text)
        assert control(base, 'GET', '/control/channel')['hostStatus'] == [0, 503, 0]
        click('#channel-hosts tr[data-host="2"] button.serve')
        wait.until(lambda d: 'serving' in css('#channel-hosts tr[data-host="2"]').text)
        print('ok: a message pushed with its data; a channel host failed and served again')

        # The last verification picture and its code; a code demanded.
        urllib.request.urlopen('http://127.0.0.1:%d/image?t=login' % about['ports']['picture'],
                               timeout=10).read()
        code = control(base, 'GET', '/control/captcha')['code']
        click('#captcha-refresh')
        wait.until(lambda d: css('#captcha-picture').is_displayed() and code in css('#captcha-text').text)
        assert css('#captcha-picture').get_attribute('src').startswith('data:image/jpeg;base64,')
        assert driver.execute_script('return document.getElementById("captcha-picture").naturalWidth') == 120
        Select(css('#captcha-form select[name=user]')).select_by_value('carol')
        fill('#captcha-form input[name=code]', '4321')
        click('#captcha-form button[type=submit]')
        status_says('code 4321 demanded of carol')
        demanded = run_client('login', 'carol', KYACCOUNT_PASSWORD='c')
        assert 'errorCode=10' in demanded.stdout + demanded.stderr, demanded.stdout + demanded.stderr
        print('ok: the captcha view shows the last picture and its code; a code demanded')

        # The update host: announce, requests served, withdraw.
        fill('#update-form input[name=version]', '1.0.0.1')
        wait.until(lambda d: csss('#update-form option[value="libKyAccount.so"]'))
        click('#update-form button[type=submit]')
        wait.until(lambda d: '1.0.0.1 from libKyAccount.so' in css('#update-state tr[data-key="offer"]').text)
        ini = urllib.request.urlopen(control(base, 'GET', '/control/update')['configUrl'], timeout=10).read()
        assert b'version=1.0.0.1' in ini, ini
        wait.until(lambda d: '1 configuration' in css('#update-state tr[data-key="requests served"]').text)
        click('#update-withdraw')
        wait.until(lambda d: 'none announced' in css('#update-state tr[data-key="offer"]').text)
        fill('#update-ini-form textarea', '[KyAccount]\nversion=9.0.0.0\n')
        click('#update-ini-form button[type=submit]')
        wait.until(lambda d: 'configuration text' in css('#update-state tr[data-key="offer"]').text)
        assert control(base, 'GET', '/control/update')['announced']['ini'] == '[KyAccount]\nversion=9.0.0.0\n'
        click('#update-withdraw')
        print('ok: the update view announces, counts requests and withdraws')

        # The clock, a host stopped and started.
        fill('#clock-form input[name=offset]', '3600')
        click('#clock-form button[type=submit]')
        wait.until(lambda d: 'offset 3600 s' in css('#clock-text').text)
        assert control(base, 'GET', '/control/clock')['offset'] == 3600
        # Two hours ahead, within the session's lifetime.
        ahead = time.strftime('%Y-%m-%dT%H:%M:%S', time.localtime(time.time() + 7200))
        driver.execute_script('document.querySelector("#clock-form input[name=time]").value = arguments[0]', ahead)
        click('#clock-time')
        wait.until(lambda d: abs(control(base, 'GET', '/control/clock')['offset'] - 7200) < 30)
        click('#clock-real')
        wait.until(lambda d: 'the real clock' in css('#clock-text').text)
        assert control(base, 'GET', '/control/clock')['offset'] == 0
        wait.until(lambda d: [r for r in csss('#hosts tr') if r.text.startswith('login3')])
        stop = lambda: [r for r in csss('#hosts tr') if r.text.startswith('login3')][0]
        wait.until(lambda d: stop().find_element(By.TAG_NAME, 'button').click() or True)
        wait.until(lambda d: 'stopped' in stop().text)
        assert not control(base, 'GET', '/control')['hosts']['login3']['running']
        wait.until(lambda d: stop().find_element(By.TAG_NAME, 'button').click() or True)
        wait.until(lambda d: 'running' in stop().text)
        print('ok: the clock set and reset, a host stopped and started')

        # A fault injected and cleared from the console.
        form = css('#fault-form')
        wait.until(lambda d: csss('#fault-form option[value="login2"]'))
        form.find_element(By.CSS_SELECTOR, 'option[value="login2"]').click()
        form.find_element(By.NAME, 'path').send_keys('/login')
        form.find_element(By.NAME, 'value').send_keys('503')
        form.find_element(By.NAME, 'count').send_keys('2')
        form.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
        wait.until(lambda d: css('#faults button.clear-fault'))
        faults = control(base, 'GET', '/control/faults')['faults']
        assert [(f['server'], f['path'], f['kind'], f['status'], f['remaining']) for f in faults] == \
            [('login2', '/login', 'status', 503, 2)], faults

        # The screenshot, with every panel showing something.
        fill('#account-form textarea', '')
        driver.set_window_size(1400, 1300)
        driver.execute_script('window.scrollTo(0, 0)')
        time.sleep(0.5)
        shot = os.path.join(build, 'sandbox-console.png')
        driver.save_screenshot(shot)
        print('screenshot: ' + shot)
        driver.set_window_size(1500, 1100)

        click('#faults button.clear-fault')
        wait.until(lambda d: not csss('#faults button.clear-fault'))
        assert control(base, 'GET', '/control/faults')['faults'] == []

        click(row_css + ' button.revoke')
        wait.until(lambda d: not csss(row_css))
        assert control(base, 'GET', '/control/sessions')['sessions'] == []

        # The client's next request with the revoked session is refused by the service.
        again = run_client('session-login', '10001', 'userinfo', KYACCOUNT_SESSION_ID=session)
        assert again.returncode == 4 and 'errorCode=12' in again.stdout, \
            'the revoked session was not refused:\n' + again.stdout + again.stderr
        refused = wait.until(lambda d: css('#log tr[data-path="/sessionlogin"]').text)
        assert '200 / 12' in refused, refused
        print('ok: session shown, revoked with a click, next request refused (12)')

        # A client watching its message channel is kicked out from the console, and the
        # channel view shows what it posted.
        control(base, 'POST', '/control/channel/reset', {})
        out_path = os.path.join(work, 'watch.out')
        with open(out_path, 'w') as out:
            watcher = subprocess.Popen([client, '--timeout', '30', '--channel-poll', '1', 'login',
                                        'demo', 'watch', '60'], env=env, stdout=out,
                                       stderr=subprocess.STDOUT)
        try:
            deadline = time.time() + 60
            while 'watching' not in open(out_path).read():
                assert watcher.poll() is None and time.time() < deadline, \
                    'the watching client did not start:\n' + open(out_path).read()
                time.sleep(0.05)
            watched = control(base, 'GET', '/control/sessions')['sessions']
            assert len(watched) == 1, watched
            kick_css = '#sessions tr[data-session="%s"] button.kickout' % watched[0]['sessionID']
            click(kick_css)
            status = watcher.wait(timeout=60)
        finally:
            if watcher.poll() is None:
                watcher.kill()
                watcher.wait()
        output = open(out_path).read()
        assert status == 7 and 'OnKickOut' in output, \
            'the kick-out did not reach the client (status %d):\n%s' % (status, output)
        click('#channel-users tr[data-user="10001"] button.posted')
        wait.until(lambda d: 'lastSequence' in css('#posted-text').text)
        print('ok: a kick-out pushed from the console ended the watching client (7); its posts shown')

        # The reset: the start accounts, no session, an empty log.
        answer_dialogs()
        click('#reset')
        wait.until(lambda d: not csss('#accounts tr[data-user="carol"]'))
        assert [a['userName'] for a in control(base, 'GET', '/control/accounts')['accounts']] == ['demo', 'guarded']
        assert control(base, 'GET', '/control/sessions')['sessions'] == []
        print('ok: the sandbox reset from the console')
        return 0
    except Exception:
        if driver is not None:  # what the console said last, for the failure's reader
            print('console status: ' + driver.find_element(By.ID, 'status').text)
        raise
    finally:
        if driver is not None:
            driver.quit()
        if sandbox is not None and sandbox.poll() is None:
            sandbox.send_signal(signal.SIGTERM)
            try:
                sandbox.wait(timeout=20)
            except subprocess.TimeoutExpired:
                sandbox.kill()
                sandbox.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    try:
        sys.exit(main())
    except AssertionError as e:
        import traceback
        print('FAIL: %s (%s)' % (e, traceback.extract_tb(e.__traceback__)[-1].line))
        sys.exit(1)
