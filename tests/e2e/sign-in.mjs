// The sign-in screen: its texts, the checks before a call, the cloud service's answers.
// It opens the page that the dashboard and shell suites continue on (ctx.page).
import path from 'node:path';
import {
  DEMO,
  assert,
  assertEqual,
  bridge,
  demoPatients,
  errorLine,
  expectAccessible,
  hash,
  loginCalls,
  measure,
  noticeTexts,
  shot,
  startApp,
  stopProcess,
  test,
  tmp,
  waitFor,
} from './harness.mjs';

export default {
  name: 'sign-in',
  async run(ctx) {
    ctx.home = path.join(tmp, 'home');
    ctx.app = await startApp(ctx.home, ctx.configDir);
    const page = await ctx.newPage();
    ctx.page = page;
    const { app, newPage } = ctx;

    await test('a start without a session shows the sign-in screen and puts the location at #/', async () => {
      await page.goto(`${app.url}#/sync`);
      await page.getByText('Sign in to your pharmacy account').waitFor();
      assertEqual(await page.title(), 'dosarin', 'title');
      assertEqual(await page.getAttribute('html', 'lang'), 'en', 'language');
      assertEqual(await page.locator('#app').count(), 1, 'root elements');
      await waitFor(async () => (await hash(page)) === '#/', 'location #/');
      assertEqual(await page.getByRole('heading', { name: 'Dosarin' }).count(), 1, 'heading');
      assertEqual(await page.getByText('Secure pharmacy management').count(), 1, 'footer line');
      assertEqual(await page.getByLabel('Auth Code').getAttribute('placeholder'), 'Enter your auth code', 'placeholder');
      assertEqual(await page.getByLabel('Email').getAttribute('type'), 'email', 'e-mail input type');
      assertEqual(await page.evaluate(() => document.activeElement?.id), 'sign-in-email', 'focused field');
      await expectAccessible(page, 'the sign-in screen');
      await shot(page, 'sign-in');
    });

    const logins = loginCalls(page);

    await test('sign-in with both fields empty marks both inputs and sends nothing', async () => {
      await page.getByRole('button', { name: 'Sign In' }).click();
      await errorLine(page).waitFor();
      assertEqual(await errorLine(page).textContent(), 'Please enter both email and auth code', 'error line');
      assertEqual(await page.locator('.input-error').count(), 2, 'inputs marked');
      await expectAccessible(page, 'the sign-in screen with its error line');
      await shot(page, 'sign-in-error');
      assertEqual(logins.length, 0, 'login calls');
    });

    await test('sign-in with the code empty marks only the code input', async () => {
      await page.getByLabel('Email').fill(DEMO.email);
      await page.getByLabel('Email').press('Enter');
      assertEqual(await errorLine(page).textContent(), 'Please enter both email and auth code', 'error line');
      assertEqual(await page.locator('.input-error').evaluateAll((els) => els.map((e) => e.id)), ['sign-in-code'], 'inputs marked');
      assertEqual(logins.length, 0, 'login calls');
    });

    await test('an address that is not an e-mail address is refused by the form itself', async () => {
      await page.getByLabel('Email').fill('not-an-address');
      await page.getByLabel('Auth Code').fill('X');
      await page.getByRole('button', { name: 'Sign In' }).click();
      await page.waitForTimeout(300);
      assertEqual(logins.length, 0, 'login calls');
      assert(await page.getByLabel('Email').evaluate((e) => !e.validity.valid), 'e-mail input should be invalid');
    });

    await test("a refused sign-in shows the cloud service's error text and keeps the typed values", async () => {
      await page.getByLabel('Email').fill(DEMO.email);
      await page.getByLabel('Auth Code').fill('WRONG-CODE');
      await page.getByRole('button', { name: 'Sign In' }).click();
      await waitFor(async () => (await errorLine(page).textContent()) === 'Invalid email or app authorization code', 'the error text');
      assertEqual(logins.length, 1, 'login calls');
      assertEqual(await page.getByLabel('Email').inputValue(), DEMO.email, 'e-mail kept');
      assertEqual(await page.getByLabel('Auth Code').inputValue(), 'WRONG-CODE', 'code kept');
      assertEqual(await page.locator('.input-error').count(), 0, 'no input marked (both are filled)');
      assertEqual(await page.locator('.notice').count(), 0, 'no notice');
    });

    await test('sign-in answers: not signed in, an empty error text, a session without a pharmacy name', async () => {
      const p = await newPage();
      try {
        let answer = null;
        await p.route('**/bridge/call', async (route) => {
          const body = JSON.parse(route.request().postData() || '{}');
          if (body.name === 'AuthService.Login' && answer) return route.fulfill({ json: answer });
          return route.continue();
        });
        await p.goto(app.url);
        await p.getByLabel('Email').fill('someone@pharmacy.test');
        await p.getByLabel('Auth Code').fill('CODE');
        const submit = p.getByRole('button', { name: 'Sign In' });

        answer = { result: { is_logged_in: false } };
        await submit.click();
        await waitFor(async () => (await p.locator('.error-line').textContent()) === 'Invalid email or auth code.', 'the not-signed-in text');

        answer = { error: '' };
        await submit.click();
        await waitFor(
          async () => (await p.locator('.error-line').textContent()) === 'Login failed. Please check your connection.',
          'the fallback text',
        );

        answer = { result: { is_logged_in: true, email: 'someone@pharmacy.test', pharmacy_id: 'PH-X' } };
        await submit.click();
        await p.locator('.sidebar').waitFor();
        assertEqual((await p.locator('.pharmacy-name').textContent()).trim(), 'Dosarin', 'sidebar name');
        assertEqual(await noticeTexts(p, 'success'), [{ title: 'Welcome', message: 'Signed in to Dosarin' }], 'notice');
        assertEqual(await p.locator('.notice').count(), 1, 'notices (failures are never notices)');
      } finally {
        await p.context().close();
      }
    });

  },
};
