#!/usr/bin/env python3
"""The sandbox's console in headless Chromium: a command-line client logs in, the console shows
the session and the login request, a click revokes the session, and the client's next request
with it is refused; a fault is injected and cleared from the console's form; a client watching
its message channel is kicked out with the session's Kick out button. Values are shown as text.
Saves a screenshot of the console under the build folder.

Usage: console_test.py BUILD_DIR
Chromium and its driver come from PATH or from $KY_CHROMIUM and $KY_CHROMEDRIVER; without them
the test is skipped (exit 77).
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
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        webdriver = None
    if not chromium or not driver_path or webdriver is None:
        print('skipped: needs chromium, chromedriver and python3-selenium (scripts/setup installs them)')
        return SKIP

    work = tempfile.mkdtemp(prefix='ky-console-', dir=os.environ.get('TMPDIR') or None)
    sandbox = driver = None
    try:
        with open(os.path.join(work, 'sandbox.log'), 'w') as log:
            sandbox = subprocess.Popen([os.path.join(build, 'tools/sandbox/kyaccount-sandbox'),
                                        '--port', '0', '--dir', os.path.join(work, 'sbx')],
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
        # No --config: against a sandbox the client keeps its files in the sandbox's folder.
        login = subprocess.run([client, '--timeout', '30', 'login', 'demo'], env=env,
                               capture_output=True, text=True, timeout=120)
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
                     '--user-data-dir=' + os.path.join(work, 'profile')):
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

        row_css = '#sessions tr[data-session="%s"]' % session
        wait.until(lambda d: 'demo' in d.find_element(By.CSS_SELECTOR, row_css).text)
        logged = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '#log tr[data-path="/login"]').text)
        assert 'login1' in logged and '200 / 0' in logged, logged
        assert 'demo-password' not in driver.page_source, 'the password reached the console'
        nick = wait.until(lambda d: [c for c in d.find_elements(By.CSS_SELECTOR, '#accounts td.nick')
                                     if c.text == NICK])
        assert nick, 'the nick name is not shown as text'
        assert driver.title == 'kyaccount-sandbox console', 'markup from a value ran: ' + driver.title
        assert len(driver.find_elements(By.CSS_SELECTOR, '#accounts b')) == 0, 'markup from a value'

        calls = control(base, 'GET', '/control')['calls']
        if any(c.startswith('POST /control/channel/push') for c in calls):
            assert driver.find_elements(By.CSS_SELECTOR, row_css + ' button.kickout'), \
                'no kick-out button although the channel can push'

        # A fault injected and cleared from the console.
        form = driver.find_element(By.ID, 'fault-form')
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#fault-form option[value="login2"]'))
        form.find_element(By.CSS_SELECTOR, 'option[value="login2"]').click()
        form.find_element(By.NAME, 'path').send_keys('/login')
        form.find_element(By.NAME, 'value').send_keys('503')
        form.find_element(By.NAME, 'count').send_keys('2')
        form.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '#faults button.clear-fault'))
        faults = control(base, 'GET', '/control/faults')['faults']
        assert [(f['server'], f['path'], f['kind'], f['status'], f['remaining']) for f in faults] == \
            [('login2', '/login', 'status', 503, 2)], faults
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '#faults button.clear-fault').click() or True)
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, '#faults button.clear-fault'))
        assert control(base, 'GET', '/control/faults')['faults'] == []

        shot = os.path.join(build, 'sandbox-console.png')
        driver.save_screenshot(shot)
        print('screenshot: ' + shot)

        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, row_css + ' button.revoke').click() or True)
        wait.until(lambda d: not d.find_elements(
            By.CSS_SELECTOR, '#sessions tr[data-session="%s"]' % session))
        assert control(base, 'GET', '/control/sessions')['sessions'] == []

        # The client's next request with the revoked session is refused by the service.
        again = subprocess.run([client, '--timeout', '30', 'session-login', '10001', 'userinfo'],
                               env=dict(env, KYACCOUNT_SESSION_ID=session),
                               capture_output=True, text=True, timeout=120)
        assert again.returncode == 4 and 'errorCode=12' in again.stdout, \
            'the revoked session was not refused:\n' + again.stdout + again.stderr
        refused = wait.until(lambda d: d.find_element(
            By.CSS_SELECTOR, '#log tr[data-path="/sessionlogin"]').text)
        assert '200 / 12' in refused, refused
        print('ok: session shown, login request logged, revoked with a click, next request refused (12)')

        if any(c.startswith('POST /control/channel/push') for c in calls):
            # A client watching its message channel is kicked out from the console.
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
                wait.until(lambda d: d.find_element(By.CSS_SELECTOR, kick_css).click() or True)
                status = watcher.wait(timeout=60)
            finally:
                if watcher.poll() is None:
                    watcher.kill()
                    watcher.wait()
            output = open(out_path).read()
            assert status == 7 and 'OnKickOut' in output, \
                'the kick-out did not reach the client (status %d):\n%s' % (status, output)
            print('ok: a kick-out pushed from the console ended the watching client (7)')
        return 0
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
        print('FAIL: %s' % e)
        sys.exit(1)
