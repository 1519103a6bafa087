"use strict";
// The setup page's advanced form in Chromium against the real program: the
// configuration it loads, target rows and their protocol guesses, checks of
// targets and the server, saving with the file on disk, save issues beside
// their fields, and drafts kept across a reload.
const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const {
  launchBrowser, scope, configYaml, openPage, visible, expectText, waitVisible, look, assertNoInjectedMarkup, until,
} = require("./harness");

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser && browser.close());

// The program with a saved configuration of site-a (one target, db, on an
// echo server), its page open on the advanced form.
async function advancedPage(t, targets) {
  const s = scope(t);
  const sim = await s.cloudSim();
  const db = await s.echoServer();
  const config = configYaml({ tunnelId: "site-a", serverUrl: sim.url, targets: targets || { db } });
  const run = await s.setup({ config });
  const context = await s.context(browser);
  const page = await openPage(context, run);
  await page.locator("#showAdvanced").click();
  await waitVisible(page, "advanced");
  return { s, sim, db, run, page };
}

const value = (page, id) => page.locator("#" + id).inputValue();
const rowValues = (page) => page.locator("#targets .target").evaluateAll((rows) =>
  rows.map((r) => [r.querySelector(".tname").value, r.querySelector(".taddr").value]));
const rowIds = (page) => page.locator("#targets .target .tname").evaluateAll((els) => els.map((e) => e.id));

// The tests wait mostly for the program and the page, so they run side by
// side, each with its own program, simulator and browser context.
describe("the advanced form", { concurrency: 2 }, () => {
  test("the form shows the saved configuration, checks targets and tests the server", async (t) => {
    const { s, sim, db, page } = await advancedPage(t);
    assert.equal(await page.evaluate(() => document.activeElement.id), "advancedTitle");
    assert.equal(await value(page, "tunnelId"), "site-a");
    assert.equal(await page.locator("#serverCustom").isChecked(), true);
    assert.equal(await value(page, "serverUrl"), sim.url);
    assert.equal(await value(page, "apiKey"), "");
    await expectText(page, "#apiKeyHint", "A key is stored (set). Leave the field empty to keep it for this server.");
    assert.deepEqual(await rowIds(page), ["tname-1"]);
    assert.equal(await value(page, "tname-1"), "db");
    assert.equal(await value(page, "taddr-1"), db);
    await expectText(page, "#pillLabel", "Not running");
    await look(page, "advanced");

    await page.locator("#targets .tcheck").first().click();
    await expectText(page, "#tresult-1", /^Reachable over TCP in /);
    assert.match(await page.locator("#tresult-1").getAttribute("class"), /\bok\b/);

    // The stored key serves the test when the field is empty.
    await page.locator("#testServer").click();
    await expectText(page, "#testResult", `Connected to 127.0.0.1:${sim.port} and the API key was accepted.`);
    assert.match(await page.locator("#testResult").getAttribute("class"), /\bok\b/);
    await page.locator("#apiKey").fill("not-the-key");
    await page.locator("#testServer").click();
    await expectText(page, "#testResult", /rejected/);
    assert.match(await page.locator("#testResult").getAttribute("class"), /\berr\b/);

    // A new row takes the cursor; Check all checks every row.
    await page.locator("#addTarget").click();
    assert.deepEqual(await rowIds(page), ["tname-1", "tname-2"]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "tname-2");
    await page.locator("#targets .tcheck").nth(1).click();
    await expectText(page, "#tresult-2", "Enter the address first.");
    await page.locator("#taddr-2").fill(await s.closedPort());
    await page.locator("#tresult-1").evaluate((el) => { el.textContent = ""; });
    await page.locator("#checkAll").click();
    await expectText(page, "#tresult-1", /^Reachable over TCP in /);
    await expectText(page, "#tresult-2", /connection refused/);
    assert.match(await page.locator("#tresult-2").getAttribute("class"), /\berr\b/);

    await page.locator("#targets .tremove").first().click();
    assert.deepEqual(await rowIds(page), ["tname-2"]);
  });

  test("target rows guess the protocol from the address and note what is wrong", async (t) => {
    const { page } = await advancedPage(t, {});
    const PORT_NOTE = (a) => `Add the port, for example ${a}:5432. ` +
      "For a SQL Server named instance, use host\\INSTANCE.";
    const cases = [
      { address: "10.0.0.5:1433", proto: "mssql", url: "mssql://n/<database>", note: "" },
      { address: "db01\\SQLEXPRESS", proto: "mssql", url: "mssql://n/<database>", note: "" },
      { address: "app:9999", proto: "http", url: "http://n/", note: "" },
      { address: "finance:5432", proto: "postgres", url: "postgres://n/<database>", note: "" },
      { address: "https://api.internal:443", proto: "https", url: "https://n/", note: "" },
      { address: "cache:6379", proto: "redis", url: "redis://n", note: "" },
      { address: "fileserver", proto: "http", url: "http://n/", note: PORT_NOTE("fileserver") },
      { address: "10.0.0.7:443", proto: "https", url: "https://n/",
        note: "TLS needs the host name the certificate is issued for, not an IP address." },
      { name: "Finance", address: "db:5432", proto: "postgres", url: "postgres://Finance/<database>",
        note: "Use only lowercase letters, digits, - and _ in the name." },
    ];
    for (const [i, c] of cases.entries()) {
      await page.locator("#addTarget").click();
      const n = i + 1;
      await page.locator(`#tname-${n}`).fill(c.name || "n");
      await page.locator(`#taddr-${n}`).fill(c.address);
      assert.equal(await value(page, `tproto-${n}`), c.proto, c.address);
      const row = page.locator(".target").nth(i);
      assert.equal(await row.locator(".turl").textContent(), c.url, c.address);
      assert.equal(await page.locator(`#tnote-${n}`).textContent(), c.note, c.address);
    }
    assert.equal(await page.locator("#tname-9").getAttribute("aria-invalid"), "true");

    // Once picked by hand, the protocol no longer follows the address.
    await page.locator("#tproto-6").selectOption("rediss");
    await page.locator("#taddr-6").fill("cache:5432");
    assert.equal(await value(page, "tproto-6"), "rediss");
    await expectText(page, ".target:nth-child(6) .turl", "rediss://n");
  });

  test("saving writes the file, and a refused save lists its issues beside their fields", async (t) => {
    const markup = "<img src=x onerror=window.__xss=1>";
    const { sim, db, run, page } = await advancedPage(t, {});
    // The saved configuration has no targets: add db and one named with markup.
    await page.locator("#addTarget").click();
    await page.locator("#tname-1").fill("db");
    await page.locator("#taddr-1").fill(db);
    await page.locator("#addTarget").click();
    await page.locator("#tname-2").fill(markup);
    await page.locator("#taddr-2").fill("127.0.0.1:1");
    await page.locator("#tunnelId").fill("");
    await page.locator("#save").click();

    await expectText(page, "#saveResult", "Not saved. Fix these points:");
    const issues = await page.locator("#saveIssues li").allTextContents();
    assert.equal(issues.length, 2, issues.join("\n"));
    assert.match(issues[0], /^tunnel_id: /);
    assert.equal(issues[1], `Target "${markup}": use only lowercase letters, digits, - and _ in target names. ` +
      "The name becomes the host name of the connection URL in corvellan.");
    assert.equal(await page.locator("#tunnelIdIssue").textContent(),
      "Tunnel ID " + issues[0].slice("tunnel_id: ".length));
    assert.equal(await page.locator("#tunnelId").getAttribute("aria-invalid"), "true");
    assert.equal(await page.locator("#tissue-2").textContent(), "Use only lowercase letters, digits, - and _ in " +
      "target names. The name becomes the host name of the connection URL in corvellan.");
    assert.equal(await page.locator("#tissue-1").textContent(), "");
    await assertNoInjectedMarkup(page);
    await look(page, "advanced-issues");
    assert.equal(fs.readFileSync(run.configPath, "utf8"), configYaml({ tunnelId: "site-a", serverUrl: sim.url }),
      "a refused save wrote the file");

    // Fixed, and saved with Enter: the stored key is kept.
    await page.locator(".target:nth-child(2) .tremove").click();
    await page.locator("#tunnelId").fill("site-b");
    await page.locator("#tunnelId").press("Enter");
    await expectText(page, "#saveResult",
      `Saved to ${run.configPath}. The gateway is connecting; see the status above.`);
    assert.equal(await page.locator("#saveIssues li").count(), 0);
    assert.equal(await page.locator("#tunnelIdIssue").textContent(), "");
    assert.equal(await page.locator("#tunnelId").getAttribute("aria-invalid"), null);
    assert.equal(fs.readFileSync(run.configPath, "utf8"), [
      "# corvellan Secure Gateway configuration, written by the setup page.",
      "# Open the setup page again with: corvellan-gateway setup",
      "# The API key below is a secret. Do not share or commit this file.",
      "tunnel_id: site-b", `server_url: ${sim.url}`, "api_key: demo-key", "targets:", `  db: ${db}`,
      "enable_script_runner: false", ""].join("\n"));
    assert.equal(fs.statSync(run.configPath).mode & 0o777, 0o600);
    // The program connects with what was saved.
    await expectText(page, "#pillLabel", "Connected");
    assert.match(await page.locator("#statusMessage").getAttribute("class"), /\bok\b/);
    assert.equal(fs.existsSync(run.configPath + ".draft.json"), false);
  });

  test("a draft is kept across a reload until it is discarded", async (t) => {
    const { db, run, page } = await advancedPage(t);
    const draftFile = run.configPath + ".draft.json";
    const written = page.waitForResponse((r) => r.url().endsWith("/api/draft") && r.request().method() === "POST");
    await page.locator("#tunnelId").fill("site-draft");
    await page.locator("#addTarget").click();
    await page.locator("#tname-2").fill("cache");
    assert.equal((await (await written).json()).ok, true);
    await until("the draft with every change", () => fs.existsSync(draftFile) &&
      JSON.parse(fs.readFileSync(draftFile, "utf8")).targets.length === 2);
    assert.equal(fs.readFileSync(draftFile, "utf8"), JSON.stringify({ tunnelId: "site-draft", custom: true,
      serverUrl: await value(page, "serverUrl"), targets: [{ name: "db", address: db }, { name: "cache", address: "" }],
      enableScriptRunner: false }));

    await page.reload();
    await page.locator("#showAdvanced").click();
    await waitVisible(page, "draftNotice");
    assert.equal(await value(page, "tunnelId"), "site-draft");
    assert.deepEqual(await rowValues(page), [["db", db], ["cache", ""]]);

    const discarded = page.waitForRequest((r) => r.url().endsWith("/api/draft") && r.method() === "DELETE");
    await page.locator("#useSaved").click();
    await discarded;
    assert.equal(await visible(page, "draftNotice"), false);
    assert.equal(await value(page, "tunnelId"), "site-a");
    assert.deepEqual(await rowValues(page), [["db", db]]);
    await until("the draft file to go", () => !fs.existsSync(draftFile));

    await page.reload();
    await page.locator("#showAdvanced").click();
    await waitVisible(page, "advanced");
    assert.equal(await visible(page, "draftNotice"), false);
    assert.equal(await value(page, "tunnelId"), "site-a");
  });
});
