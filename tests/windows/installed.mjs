// The installed dosarin.exe under Wine, as a pharmacy starts it (no --serve): the window it
// opens, driven from Linux Chromium; its second start; its notification icon's "Quit"; alarms
// that reopen the window. Run by scripts/test-windows once the installer has put the program
// in a Wine prefix of its own, with the stand-in browser (stand_in_browser.exe) registered
// there as Edge:
//   node tests/windows/installed.mjs <wine> <dosarin-cloud>
//   DOSARIN_INSTALLED_EXE   the installed program, as Windows names it
//   DOSARIN_TRAY_COMMAND    tray_command.exe, as Windows names it
//   DOSARIN_STAND_IN_LOG    where the stand-in writes each command line, as Windows names it
//   DOSARIN_STAND_IN_FILE   the same file, as Linux names it
//   DOSARIN_INSTALLED_DATA  the data directory in the prefix, as Linux names it
//   WINEPREFIX, DISPLAY     the prefix, and the display the program's windows go to
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { DEMO, assert, assertEqual, bridge, pauseActiveReminders, runSuites, test, tmp, waitFor } from '../e2e/harness.mjs';

const wine = process.argv[2];
const exe = process.env.DOSARIN_INSTALLED_EXE;
const trayCommand = process.env.DOSARIN_TRAY_COMMAND;
const standInFile = process.env.DOSARIN_STAND_IN_FILE;

// The addresses the stand-in browser was asked to open, each with its whole command line.
function opened() {
  const text = fs.existsSync(standInFile) ? fs.readFileSync(standInFile, 'utf8') : '';
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => ({ line, address: line.match(/"--app=(http:\/\/127\.0\.0\.1:\d+\/\?launch=[0-9a-f]+)"/)?.[1] ?? '' }));
}

async function nextOpened(before, what) {
  return waitFor(async () => opened()[before], what, 60_000);
}

let runs = 0;
let configDir = '';
function startProgram(args = [], env = {}) {
  runs += 1;
  const logPath = path.join(tmp, `installed${runs}.log`);
  const log = fs.createWriteStream(logPath);
  const child = spawn(wine, [exe, ...args], { cwd: configDir, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.pipe(log, { end: false });
  child.stderr.pipe(log, { end: false });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return { child, exited, logPath, log: () => fs.readFileSync(logPath, 'utf8') };
}

async function exitsWithin(proc, ms) {
  const timer = new Promise((resolve) => setTimeout(() => resolve('still running'), ms));
  const code = await Promise.race([proc.exited, timer]);
  if (code === 'still running') proc.child.kill('SIGKILL');
  return code;
}

function tray(command) {
  const child = spawn(wine, [trayCommand, command], { env: process.env, stdio: 'ignore' });
  return new Promise((resolve) => child.once('exit', resolve));
}

// A call of the bridge from outside any page, with the page's cookie.
function callWithCookie(origin, cookie, name, args) {
  const body = JSON.stringify({ name, args });
  return new Promise((resolve, reject) => {
    const req = http.request(`${origin}/bridge/call`, {
      method: 'POST',
      headers: { Cookie: `${cookie.name}=${cookie.value}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    });
    req.on('response', (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve(JSON.parse(text)));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const panelTitle = (page) => page.locator('.alarm-card [data-field="title"]');

// The start-at-login value in the prefix's registry ('' when there is none).
function startAtLogin() {
  const query = spawnSync(wine, ['reg', 'query', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run', '/v', 'Dosarin'], {
    env: process.env,
    encoding: 'utf8',
  });
  return query.stdout.match(/Dosarin\s+REG_SZ\s+(.*?)\r?$/m)?.[1] ?? '';
}

// A daily reminder at midnight: the scheduler's next check raises it, whatever the time.
const dueReminder = (patientId, title) => ({ patient_id: patientId, title, reminder_time: '00:00', repeat_pattern: 'daily', is_active: true });

const suite = {
  name: 'installed',
  async run(ctx) {
    configDir = ctx.configDir;
    // Quiet: no alarm during the first run.
    const first = startProgram([], { DOSARIN_ALARM_CHECK_MS: '86400000' });
    let window;
    await test('started as the desktop starts it, it opens its window in Edge at an address good for one start', async () => {
      window = await nextOpened(0, 'the window');
      assert(window.address, `an --app address with a launch code: ${window.line}`);
      for (const argument of ['"--window-size=1280,800"', '"--no-first-run"'])
        assert(window.line.includes(argument), `${argument} in ${window.line}`);
      assert(/"--user-data-dir=C:\\users\\[^\\"]+\\\.dosarin\\edge"/.test(window.line), `a profile folder in the data directory: ${window.line}`);
      assert(!window.line.includes('token='), 'no token in the command line');
    });

    const page = await ctx.newPage();
    let patientId = 0;
    await test('sign-in and a registration in the page at that address', async () => {
      const answer = await page.goto(window.address);
      assertEqual(answer.status(), 200, 'the page, after the launch code\'s redirect');
      assertEqual(new URL(page.url()).search, '', 'the address kept is the page\'s own');
      await page.getByLabel('Email').fill(DEMO.email);
      await page.getByLabel('Auth Code').fill(DEMO.code);
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.locator('[data-stat="patients"]').waitFor({ timeout: 60_000 });
      await pauseActiveReminders(page);
      await page.getByRole('link', { name: 'Patients' }).click();
      await page.getByRole('button', { name: 'Process New Patient' }).first().click();
      const form = page.getByRole('dialog');
      await form.getByLabel('Full Name').fill('Adaeze Windows');
      await form.getByLabel('Phone Number').fill('8031234567');
      await form.getByRole('button', { name: 'Complete Processing Workflow' }).click();
      await form.waitFor({ state: 'detached', timeout: 30_000 });
      const found = (await bridge(page, 'PatientService.GetPatients')).result ?? [];
      patientId = found.find((p) => `${p.first_name} ${p.last_name}`.trim() === 'Adaeze Windows')?.id ?? 0;
      assert(patientId, 'the registered patient is stored');
      const saved = await bridge(page, 'ReminderService.SaveReminder', dueReminder(patientId, 'Window alarm 1'));
      assert(saved.result?.id, `SaveReminder: ${JSON.stringify(saved)}`);
    });

    await test('Settings show start at login on, as installed, and turning it off removes the value', async () => {
      assertEqual(startAtLogin(), `"${exe}"`, 'the value before');
      await page.getByRole('link', { name: 'Settings' }).click();
      const toggle = page.getByRole('switch', { name: 'Start Dosarin at login' });
      await waitFor(async () => (await toggle.getAttribute('aria-checked')) === 'true', 'the switch on');
      await toggle.click();
      await waitFor(async () => (await toggle.getAttribute('aria-checked')) === 'false' && (await toggle.isEnabled()), 'the switch off');
      assertEqual(startAtLogin(), '', 'the value after');
      assert(fs.existsSync(path.join(process.env.DOSARIN_INSTALLED_DATA, 'start-at-login-off')), 'the choice kept');
    });

    await test('the launch address lets nobody in a second time, and neither it nor the token is logged', async () => {
      const other = await ctx.newPage();
      const answer = await other.goto(window.address);
      assertEqual(answer.status(), 401, 'the used address');
      await other.context().close();
      const [cookie] = await page.context().cookies();
      const log = first.log();
      assert(cookie && !log.includes(cookie.value), 'the token is not in the log');
      assert(!log.includes(new URL(window.address).searchParams.get('launch')), 'the launch code is not in the log');
    });

    await test('a second start asks the running one to open its window, and ends with status 0', async () => {
      const before = opened().length;
      const second = startProgram();
      assertEqual(await exitsWithin(second, 60_000), 0, 'the second start\'s status');
      assert(second.log().includes('Dosarin is already running; its window was brought to the front'), `its log: ${second.log()}`);
      const reopened = await nextOpened(before, 'the window the running one opens');
      assert(reopened.address && reopened.address !== window.address, 'a new launch address');
    });

    await page.context().close();
    await test('"Quit" from the notification icon\'s menu shuts the back-end down: status 0', async () => {
      assertEqual(await tray('quit'), 0, 'tray_command');
      assertEqual(await exitsWithin(first, 60_000), 0, 'the program\'s status');
      assert(first.log().includes('Dosarin shutdown complete'), `its log: ${first.log()}`);
    });

    // Alarms: the scheduler looks every 2 s.
    const beforeRun = opened().length;
    const alarms = startProgram([], { DOSARIN_ALARM_CHECK_MS: '2000' });
    try {
      let start;
      await test('a start after start at login was turned off leaves it off', async () => {
        start = await nextOpened(beforeRun, 'the window at start');
        await waitFor(() => alarms.log().includes('Dosarin started successfully'), 'the start-up', 60_000);
        assert(alarms.log().includes('Autostart left off, as chosen in Settings'), `its log: ${alarms.log()}`);
        assertEqual(startAtLogin(), '', 'the value');
      });

      let shown;
      await test('an alarm due before the window has its page waits for that page, and opens no second window', async () => {
        // Some checks pass with no page open.
        await new Promise((r) => setTimeout(r, 8000));
        assertEqual(opened().length, beforeRun + 1, 'windows opened');
        shown = await ctx.newPage();
        await shown.goto(start.address);
        await waitFor(async () => (await panelTitle(shown).textContent({ timeout: 1000 })) === 'Window alarm 1', 'the alarm panel', 60_000);
      });

      await test('with the window closed, the next alarm opens it again and reaches its page', async () => {
        const before = opened().length;
        const [cookie] = await shown.context().cookies();
        const origin = new URL(shown.url()).origin;
        await shown.context().close();
        const saved = await callWithCookie(origin, cookie, 'ReminderService.SaveReminder', [dueReminder(patientId, 'Window alarm 2')]);
        assert(saved.result?.id, `SaveReminder: ${JSON.stringify(saved)}`);
        const again = await nextOpened(before, 'the window the alarm opens');
        const page2 = await ctx.newPage();
        await page2.goto(again.address);
        await waitFor(async () => (await panelTitle(page2).textContent({ timeout: 1000 })) === 'Window alarm 2', 'the alarm panel', 60_000);
        await page2.context().close();
      });
    } finally {
      await tray('quit');
      const status = await exitsWithin(alarms, 60_000);
      await test('the program with the alarms quits with status 0 too', async () => assertEqual(status, 0, 'status'));
    }

    // A stand-in window that stays open, as Edge's does, minimised.
    const windowFile = path.join(tmp, 'window.txt');
    const windowEvents = () => (fs.existsSync(windowFile) ? fs.readFileSync(windowFile, 'utf8').split('\n').filter(Boolean) : []);
    const beforeStay = opened().length;
    const staying = startProgram([], { DOSARIN_ALARM_CHECK_MS: '86400000', DOSARIN_STAND_IN_WINDOW: `Z:${windowFile.replaceAll('/', '\\')}` });
    await test('with its window open, "Open Dosarin" brings that window back instead of opening another, and "Quit" closes it', async () => {
      await nextOpened(beforeStay, 'the window');
      await waitFor(() => windowEvents().includes('shown'), 'the window shown', 60_000);
      assertEqual(await tray('open'), 0, 'tray_command open');
      await waitFor(() => windowEvents().includes('restored'), 'the window brought back', 30_000);
      assertEqual(opened().length, beforeStay + 1, 'windows started');
      assertEqual(await tray('quit'), 0, 'tray_command quit');
      assertEqual(await exitsWithin(staying, 60_000), 0, 'the program\'s status');
      await waitFor(() => windowEvents().includes('closed'), 'the window closed with the program', 30_000);
    });
  },
};

await runSuites([suite]);
