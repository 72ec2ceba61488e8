// Placeholder script until the page lands.
document.addEventListener('DOMContentLoaded', () => {
  const el = document.getElementById('status');
  if (el) el.textContent = 'Corvane Tracker';
});
