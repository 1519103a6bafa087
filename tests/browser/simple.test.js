"use strict";
// The setup page's frame and simple view in Chromium against the real
// program: the launch token, connecting with a code through every phase,
// the ways a code fails, the offline card and a tab left from an earlier run.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const {
  launchBrowser, scope, installCode, openPage, visible, expectText, waitVisible, look, assertNoInjectedMarkup,
  until, sleep,
} = require("./harness");

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser && browser.close());

const VIEWS = ["viewForm", "viewWorking", "viewDone", "viewService", "viewFailed"];
async function shownView(page) {
  return page.evaluate((ids) => ids.filter((id) => !document.getElementById(id).hidden), VIEWS);
}

async function connectWith(page, code) {
  await page.locator("#code").fill(code);
  await page.locator("#code").press("Enter");
}

// The tests wait mostly for the page's polling, so they run side by side,
// each with its own program, simulator and browser context.
describe("the simple view", { concurrency: 2 }, () => {
  test("the launch token is exchanged for a session, leaves the address bar, and the state is polled", async (t) => {
    const s = scope(t);
    const run = await s.setup();
    const context = await s.context(browser);
    const page = await context.newPage();
    const states = [];
    page.on("request", (r) => { if (r.url().endsWith("/api/state")) states.push(r.headers()["x-setup-token"]); });
    const opened = await run.opened();
    assert.match(opened, /^file:\/\//, "xdg-open is given a private page, never the token");
    await page.goto(opened);
    await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
    const port = new URL(page.url()).port;
    await waitVisible(page, "viewForm");
    assert.equal(await page.evaluate(() => history.length), 2, "the token's address was replaced, not added to");
    const session = await page.evaluate(() => sessionStorage.getItem("cv-setup-session"));
    assert.match(session, /^[0-9a-f]{32}$/);
    await until("two state requests", () => states.length >= 2, 6000);
    assert.deepEqual(states.slice(0, 2), [session, session]);
    await look(page, "form");

    // A reload keeps working with the session of the tab.
    await page.reload();
    await waitVisible(page, "viewForm");
    assert.equal(await page.locator("#startProblem").textContent(), "");

    // The launch address works once: another tab on it is refused.
    const forwarded = await run.launchAddress();
    assert.equal(new URL(forwarded).port, port);
    const other = await context.newPage();
    await other.goto(forwarded);
    await expectText(other, "#startProblem",
      "Access denied. Press Enter in the gateway window, or run corvellan-gateway setup, to open the page again.");
    assert.deepEqual(await shownView(other), []);
    assert.equal(await other.evaluate(() => location.search), "");
  });

  test("a valid code shows each phase of the connection, then the result, and polling stops", async (t) => {
    const s = scope(t);
    const sim = await s.cloudSim();
    const gate = await s.gate(sim.port);
    const db = await s.echoServer();
    const gone = await s.closedPort();
    const run = await s.setup();
    const context = await s.context(browser);
    const page = await openPage(context, run);
    await waitVisible(page, "viewForm");
    await expectText(page, "#connectNote", /^The system asks once for an administrator password\./);

    await connectWith(page, installCode({ serverUrl: `ws://127.0.0.1:${gate.port}/ws/tunnels`, tunnelId: "site-b",
      targets: { db, "old-db": gone }, scriptRunner: true }));
    // The server check is held at the gate, so the page shows it.
    await expectText(page, "#workingTitle", "Checking the code");
    assert.deepEqual(await shownView(page), ["viewWorking"]);
    assert.equal(await visible(page, "showAdvanced"), false);
    gate.open();

    await expectText(page, "#workingTitle", "Allow the installation");
    await expectText(page, "#workingLine",
      "The system asks for administrator rights. Approve the installation in the system's password prompt.");
    await look(page, "working-approval");
    run.approve();

    await expectText(page, "#workingTitle", "Installing");
    await expectText(page, "#workingLine", "The gateway is installed as a system service. This takes a few seconds.");
    const states = [];
    page.on("request", (r) => { if (r.url().endsWith("/api/state")) states.push(r); });
    run.finish("The gateway is connected. corvellan can now use it for connections. Logs: /var/lib/x/gateway.log");

    await expectText(page, "#doneTitle", "Connected");
    assert.deepEqual(await shownView(page), ["viewDone"]);
    assert.equal(await page.locator("#doneIcon").getAttribute("class"), "icon good");
    await expectText(page, "#doneLine", "corvellan can now reach this computer as \"site-b\". " +
      "The gateway runs in the background and starts with the computer. You can close this page.");
    const items = await page.locator("#doneTargets li").allTextContents();
    assert.equal(items.length, 3, items.join("\n"));
    assert.equal(items[0], "db can be reached.");
    assert.match(items[1], /^old-db cannot be reached. \S/);
    assert.equal(await page.locator("#doneTargets li").nth(1).locator("span").getAttribute("class"), "err");
    assert.equal(items[2], "Script runner corvellan can run scripts on this computer.");
    assert.equal(await visible(page, "showAdvanced"), false);
    await look(page, "done");

    // The program ends after an installation; the page keeps its result.
    const polled = states.length;
    await run.proc.stop();
    await sleep(2500);  // longer than the polling interval
    assert.equal(states.length, polled, "the state is still polled after the installation");
    assert.deepEqual(await shownView(page), ["viewDone"]);
    assert.equal(await visible(page, "offline"), false);
  });

  test("an installation that cannot connect yet, or has not said so, shows that", async (t) => {
    const s = scope(t);
    const sim = await s.cloudSim();
    const cases = [
      { log: "The service runs but cannot connect yet: 127.0.0.1:9 refused the connection. " +
          "Logs: /var/lib/x/gateway.log",
        title: "Installed, not connected yet", good: false,
        line: "The gateway runs in the background but cannot reach corvellan yet. " +
          "127.0.0.1:9 refused the connection. It keeps trying on its own." },
      { log: "Installed the \"corvellan-gateway\" service.", title: "Installed", good: true,
        line: "The gateway runs in the background; corvellan shows it as connected within a minute. " +
          "You can close this page." },
    ];
    // Each case ends its program, so each has its own, and they run side by side.
    await Promise.all(cases.map(async (c) => {
      const run = await s.setup();
      run.approve();
      run.finish(c.log);
      const context = await s.context(browser);
      const page = await openPage(context, run);
      await connectWith(page, installCode({ serverUrl: sim.url, tunnelId: "site-c", scriptRunner: true }));
      await expectText(page, "#doneTitle", c.title);
      await expectText(page, "#doneLine", c.line);
      assert.equal(await page.locator("#doneIcon").getAttribute("class"), c.good ? "icon good" : "icon", c.title);
    }));
  });

  test("a code that cannot be used, or a declined password prompt, ends in the failure view", async (t) => {
    const s = scope(t);
    const sim = await s.cloudSim();
    const other = await s.notAGatewayServer();
    const db = await s.echoServer();
    const run = await s.setup();
    const context = await s.context(browser);
    const page = await openPage(context, run);
    const valid = installCode({ serverUrl: sim.url, tunnelId: "site-d", targets: { db } });

    // Nothing pasted: the page says so and sends nothing.
    await page.locator("#connect").click();
    await expectText(page, "#connectError", "Paste the code from corvellan first.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "code");

    const cases = [
      { name: "damaged", code: valid.slice(0, 40) + "%" + valid.slice(41),
        message: "This code does not work. Copy the whole code from corvellan again." },
      { name: "another server", code: installCode({ serverUrl: `ws://127.0.0.1:${other}/ws/tunnels`, tunnelId: "site-d",
        targets: { db } }), message: new RegExp(`^127\\.0\\.0\\.1:${other} has no gateway endpoint at this address`) },
      { name: "wrong key", code: installCode({ serverUrl: sim.url, tunnelId: "site-d", apiKey: "not-the-key",
        targets: { db } }), message: /^corvellan rejected the API key \(HTTP 401\)/ },
      { name: "declined", code: valid, decline: true,
        message: "The administrator password prompt was cancelled, so nothing was installed." },
    ];
    for (const c of cases) {
      await connectWith(page, c.code);
      if (c.decline) {
        await expectText(page, "#workingTitle", "Allow the installation");
        run.decline();
      }
      await waitVisible(page, "viewFailed");
      await expectText(page, "#failedMessage", c.message);
      assert.deepEqual(await shownView(page), ["viewFailed"], c.name);
      if (c.decline) await look(page, "failed");
      await page.locator("#tryAgain").click();
      await waitVisible(page, "viewForm");
      assert.equal(await page.evaluate(() => document.activeElement.id), "code", c.name);
    }
  });

  test("markup in the server's texts shows as text", async (t) => {
    const s = scope(t);
    const sim = await s.cloudSim();
    const run = await s.setup();
    const context = await s.context(browser);
    const page = await openPage(context, run);
    const markup = "<img src=x onerror=window.__xss=1>";
    await connectWith(page, installCode({ serverUrl: sim.url, tunnelId: "site-e",
      targets: { [markup]: "127.0.0.1:1" } }));
    await expectText(page, "#failedMessage", `The code has these problems:\n  - target "${markup}": ` +
      "use only lowercase letters, digits, - and _ in target names. " +
      "The name becomes the host name of the connection URL in corvellan.");
    await page.locator("#tryAgain").click();
    await page.locator("#showAdvanced").click();
    await expectText(page, "#recentLog",
      /Setup page: not connected: The code has these problems:\n {2}- target "<img src=x onerror=window\.__xss=1>"/);
    await assertNoInjectedMarkup(page);
  });

  test("the offline card tells how to start the program again; a tab from an earlier run is refused", async (t) => {
    const s = scope(t);
    const address = await s.fixedAddress();
    const first = await s.setup();
    const context = await s.context(browser);
    const page = await context.newPage();
    const launchOf = async (run) => {
      const url = new URL(await run.launchAddress());
      address.to(Number(url.port));
      url.port = String(address.port);
      return url.href;
    };
    await page.goto(await launchOf(first));
    await waitVisible(page, "viewForm");
    await page.locator("#showAdvanced").click();
    await waitVisible(page, "advanced");
    // An edit whose draft is not stored before the program stops.
    let releaseDraft;
    const draftHeld = new Promise((resolve) => { releaseDraft = resolve; });
    await page.route("**/api/draft", async (route) => { await draftHeld; await route.continue(); });
    await page.locator("#tunnelId").fill("edited");
    await first.proc.stop();
    address.to(0);
    releaseDraft();

    await waitVisible(page, "offline");
    assert.equal(await visible(page, "simple"), false);
    assert.equal(await visible(page, "advanced"), false);
    const steps = await page.locator("#offlineSteps > li").allTextContents();
    const quote = (w) => (/^[A-Za-z0-9_./:-]+$/.test(w) ? w : "'" + w.replace(/'/g, "'\\''") + "'");
    const command = [first.program, "setup", "-config", first.configPath].map(quote).join(" ");
    assert.deepEqual(steps, [
      "Run this command again in the same terminal:" + command + "Copy",
      "The new page shows the saved configuration and the values you entered here, except the API key, " +
        "but your latest changes were not stored. Copy them from this page before you close it.",
      "Select Save and connect on the new page. The setup command does not connect the gateway before you save.",
      "Keep the program running. A gateway that you save on the setup page is connected only while the program runs.",
    ]);
    assert.equal(await page.locator("#offlineSteps code").textContent(), command);
    await expectText(page, "#pillLabel", "Offline");
    await look(page, "offline");

    // A new run at the same address does not know this tab's session.
    const second = await s.setup();
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/state") && r.status() === 403);
    await launchOf(second);
    await refused;
    assert.equal(await visible(page, "offline"), true);
    await page.reload();
    await expectText(page, "#startProblem",
      "Access denied. Press Enter in the gateway window, or run corvellan-gateway setup, to open the page again.");
    assert.deepEqual(await shownView(page), []);
  });
});
