// The npm EBICS client (package "ebics-client", H004, keys A006/X002/E002)
// against the zelvo test bank; started by ../ebics-crosscheck.sh, which
// passes the bank's address and what to expect in the environment:
//   EBICS_URL, EBICS_HOST_ID, EBICS_PARTNER, EBICS_USER, KEYS_FILE,
//   STA_FILE (the statement the bank holds for STA), CCT_FILE (a document to upload).
// Prints one line per order and exits with status 1 on the first failure.
'use strict';

const fs = require('fs');
const assert = require('assert');
const ebics = require('ebics-client');

// The key store's cipher without an IV is the only one this client can read
// back; it warns about that on every call.
const warn = console.warn;
console.warn = (msg, ...rest) => {
	if (!String(msg).startsWith('[Deprecation notice]')) warn(msg, ...rest);
};

const env = name => {
	if (!process.env[name]) throw new Error(`${name} is not set`);
	return process.env[name];
};

const client = new ebics.Client({
	url: env('EBICS_URL'),
	hostId: env('EBICS_HOST_ID'),
	partnerId: env('EBICS_PARTNER'),
	userId: env('EBICS_USER'),
	passphrase: 'crosscheck',
	keyStorage: ebics.fsKeysStorage(env('KEYS_FILE')),
});

const codes = r => `${r.technicalCode}/${r.businessCode} ${r.technicalCodeSymbol}`;

async function main() {
	for (const order of ['INI', 'HIA']) {
		const r = await client.send(ebics.Orders[order]);
		assert.strictEqual(r.technicalCode, '000000', `${order}: ${codes(r)}`);
		assert.strictEqual(r.businessCode, '000000', `${order}: ${codes(r)}`);
		console.log(`${order}: ok (${codes(r)}, order id ${r.orderId})`);
	}

	const hpb = await client.send(ebics.Orders.HPB);
	assert.strictEqual(hpb.technicalCode, '000000', `HPB: ${codes(hpb)}`);
	assert.deepStrictEqual(Object.keys(hpb.bankKeys).sort(), ['bankE002', 'bankX002']);
	await client.setBankKeys(hpb.bankKeys);
	console.log(`HPB: ok (${codes(hpb)}, bank keys ${Object.keys(hpb.bankKeys).join(', ')})`);

	const sta = await client.send(ebics.Orders.STA());
	assert.strictEqual(sta.technicalCode, '000000', `STA: ${codes(sta)}`);
	assert.strictEqual(sta.businessCode, '000000', `STA: ${codes(sta)}`);
	assert.ok(Buffer.from(sta.orderData).equals(fs.readFileSync(env('STA_FILE'))), 'STA: order data differs');
	console.log(`STA: ok (${codes(sta)}, ${sta.orderData.length} bytes as queued, receipt sent)`);

	if (process.env.CCT_FILE) {
		const document = fs.readFileSync(process.env.CCT_FILE, 'utf8');
		const [transactionId, orderId] = await client.send(ebics.Orders.CCT(document));
		assert.ok(transactionId, 'CCT: no transaction id');
		console.log(`CCT: ok (transaction ${transactionId}, order id ${orderId})`);
	}
}

main().catch((err) => {
	console.error(`FAILED: ${err.message}`);
	process.exit(1);
});
