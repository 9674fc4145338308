// Command answers shared by the popover tests.
export const ACME = {
  id: "11111111-1111-4111-8111-111111111111",
  title: "Website",
  client_name: "Acme",
  weekly_limit_hours: 40,
  ai_summary_enabled: true,
};
export const BETA = {
  id: "22222222-2222-4222-8222-222222222222",
  title: "Audit",
  client_name: "Beta",
  weekly_limit_hours: null,
  ai_summary_enabled: false,
};

// A small picture standing in for a screenshot thumbnail.
export const THUMB =
  "data:image/svg+xml;base64," +
  Buffer.from(
    '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="180"><rect width="300" height="180" fill="#cfe3d8"/><rect x="20" y="20" width="120" height="14" fill="#0e1420"/><rect x="20" y="50" width="260" height="100" fill="#ffffff"/></svg>',
  ).toString("base64");

export const CAPTURE = {
  captured_at: "2026-12-20T14:05:00+00:00",
  thumbnail_data_uri: THUMB,
  ai_summary: "Editing the landing page copy in the code editor",
};

export function signedIn(overrides = {}) {
  return {
    check_session: { result: "session" },
    list_contracts: { result: [ACME] },
    get_status: { result: { sync_pending: 2, tracking: false } },
    get_daily_report: {
      result: {
        customers: [{ title: "Website", client_name: "Acme", today_secs: 5400, today_amount: 12 }],
        today_total_amount: 12,
        month_total_amount: 345.5,
      },
    },
    get_latest_capture: { result: null },
    pending_update: { result: null },
    capture_attestation_needed: { result: false },
    check_permissions: { result: { screen_recording: true } },
    ...overrides,
  };
}

export function signedOut(overrides = {}) {
  return { check_session: { result: null }, pending_update: { result: null }, ...overrides };
}
